/* Test fixtures on NTFS volume images, written through libntfs-3g without a
 * mount: what ntfscp cannot make (directories, compressed and sparse files,
 * named streams, reparse points, DOS names, object ids, hard links, raw
 * encrypted files).
 *
 *   ntfs_fixture IMAGE < SCRIPT
 *
 * One command a line, fields separated by tabs; paths are absolute, UTF-8:
 *   mkdir PATH [compressed]      a directory; "compressed": files made in it
 *                                are compressed (clusters up to 4 KiB)
 *   create PATH [compressed]     an empty file, its data compressed when asked
 *   write PATH STREAM OFFSET FILE
 *                                the bytes of the local FILE at OFFSET of the
 *                                stream ("" for the unnamed one, a named one
 *                                is made when missing); a write past the end
 *                                leaves a hole (the stream becomes sparse)
 *   truncate PATH STREAM SIZE    the stream's size (growth: a hole)
 *   link PATH NEWPATH            a hard link
 *   dosname PATH SHORT           the DOS name of the entry
 *   objid PATH HEX               the object id (16 or 64 bytes)
 *   reparse PATH HEX             the reparse point (a junction on a
 *                                directory, a symbolic link on a file)
 *   efs PATH HEX                 the "$EFS" value, set by the library's raw
 *                                setter over the data already written (the
 *                                ciphertext)
 * Exit 0 when every command succeeded; the first failure is printed with its
 * line and ends the run (the volume is unmounted cleanly either way).
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/efs.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/object_id.h>
#include <ntfs-3g/reparse.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>

enum { kMaxFields = 6, kMaxLine = 1 << 20 };

static ntfs_volume* volume;

/* Splits `path` into its parent directory (opened) and its UTF-16 leaf. */
static ntfs_inode* open_parent(const char* path, ntfschar** leaf, int* leaf_length) {
    const char* slash = strrchr(path, '/');
    if (!slash || path[0] != '/') return NULL;
    char* parent = strndup(path, (size_t)(slash - path));
    ntfs_inode* dir = ntfs_pathname_to_inode(volume, NULL, parent[0] ? parent : "/");
    free(parent);
    if (!dir) return NULL;
    *leaf = NULL;
    *leaf_length = ntfs_mbstoucs(slash + 1, leaf);
    if (*leaf_length <= 0) {
        ntfs_inode_close(dir);
        return NULL;
    }
    return dir;
}

static int parse_hex(const char* text, char** bytes, size_t* length) {
    const size_t digits = strlen(text);
    if (digits % 2) return -1;
    *bytes = malloc(digits / 2 + 1);
    for (size_t i = 0; i < digits / 2; ++i) {
        unsigned value;
        if (sscanf(text + 2 * i, "%2x", &value) != 1) return -1;
        (*bytes)[i] = (char)value;
    }
    *length = digits / 2;
    return 0;
}

static int make(const char* path, int directory, int compressed) {
    ntfschar* leaf;
    int length;
    ntfs_inode* dir = open_parent(path, &leaf, &length);
    if (!dir) return -1;
    ntfs_inode* made = ntfs_create(dir, const_cpu_to_le32(0), leaf, (u8)length, directory ? S_IFDIR : S_IFREG);
    free(leaf);
    int result = made ? 0 : -1;
    if (made && compressed) {
        if (directory) {
            /* The flag new files inherit. */
            made->flags |= FILE_ATTR_COMPRESSED;
            NInoFileNameSetDirty(made);
            ntfs_inode_mark_dirty(made);
        } else if (ntfs_attr_set_flags(made, AT_DATA, AT_UNNAMED, 0, ATTR_IS_COMPRESSED, ATTR_COMPRESSION_MASK)) {
            result = -1;
        } else {
            made->flags |= FILE_ATTR_COMPRESSED;
            NInoFileNameSetDirty(made);
            ntfs_inode_mark_dirty(made);
        }
    }
    if (made && ntfs_inode_close_in_dir(made, dir)) result = -1;
    if (ntfs_inode_close(dir)) result = -1;
    return result;
}

/* Opens the stream `name` of the inode, made when missing. */
static ntfs_attr* open_stream(ntfs_inode* inode, const char* name) {
    ntfschar* uname = NULL;
    int length = 0;
    if (name[0]) {
        length = ntfs_mbstoucs(name, &uname);
        if (length <= 0) return NULL;
        if (!ntfs_attr_exist(inode, AT_DATA, uname, length) && ntfs_attr_add(inode, AT_DATA, uname, length, NULL, 0)) {
            free(uname);
            return NULL;
        }
    }
    ntfs_attr* stream = ntfs_attr_open(inode, AT_DATA, name[0] ? uname : AT_UNNAMED, length);
    free(uname);
    return stream;
}

static int write_stream(const char* path, const char* name, long long offset, const char* source) {
    FILE* in = fopen(source, "rb");
    if (!in) return -1;
    ntfs_inode* inode = ntfs_pathname_to_inode(volume, NULL, path);
    ntfs_attr* stream = inode ? open_stream(inode, name) : NULL;
    int result = stream ? 0 : -1;
    static char buffer[1 << 16];
    size_t got;
    while (!result && (got = fread(buffer, 1, sizeof(buffer), in)) > 0) {
        for (size_t done = 0; done < got;) {
            const s64 wrote = ntfs_attr_pwrite(stream, offset, (s64)(got - done), buffer + done);
            if (wrote <= 0) {
                result = -1;
                break;
            }
            done += (size_t)wrote;
            offset += wrote;
        }
    }
    if (stream && ntfs_attr_pclose(stream)) result = -1;
    if (stream) ntfs_attr_close(stream);
    if (inode && ntfs_inode_close(inode)) result = -1;
    fclose(in);
    return result;
}

static int truncate_stream(const char* path, const char* name, long long size) {
    ntfs_inode* inode = ntfs_pathname_to_inode(volume, NULL, path);
    ntfs_attr* stream = inode ? open_stream(inode, name) : NULL;
    int result = stream && !ntfs_attr_truncate(stream, size) ? 0 : -1;
    if (stream) ntfs_attr_close(stream);
    if (inode && ntfs_inode_close(inode)) result = -1;
    return result;
}

static int link_entry(const char* path, const char* new_path) {
    ntfs_inode* inode = ntfs_pathname_to_inode(volume, NULL, path);
    ntfschar* leaf;
    int length;
    ntfs_inode* dir = inode ? open_parent(new_path, &leaf, &length) : NULL;
    int result = dir && !ntfs_link(inode, dir, leaf, (u8)length) ? 0 : -1;
    if (dir) {
        free(leaf);
        if (ntfs_inode_close(dir)) result = -1;
    }
    if (inode && ntfs_inode_close(inode)) result = -1;
    return result;
}

static int dos_name(const char* path, const char* name) {
    ntfs_inode* inode = ntfs_pathname_to_inode(volume, NULL, path);
    const char* slash = strrchr(path, '/');
    char* parent = strndup(path, (size_t)(slash - path));
    ntfs_inode* dir = ntfs_pathname_to_inode(volume, NULL, parent[0] ? parent : "/");
    free(parent);
    if (!inode || !dir) {
        if (inode) ntfs_inode_close(inode);
        if (dir) ntfs_inode_close(dir);
        return -1;
    }
    /* The setter closes both inodes. */
    return ntfs_set_ntfs_dos_name(inode, dir, name, strlen(name), 0) ? -1 : 0;
}

enum Setter { kObjectId, kReparse, kEfs };

static int set_value(const char* path, const char* hex, enum Setter setter) {
    char* bytes = NULL;
    size_t length;
    if (parse_hex(hex, &bytes, &length)) {
        free(bytes);
        return -1;
    }
    ntfs_inode* inode = ntfs_pathname_to_inode(volume, NULL, path);
    int result = inode ? 0 : -1;
    if (inode && setter == kObjectId) result = ntfs_set_ntfs_object_id(inode, bytes, length, 0) ? -1 : 0;
    if (inode && setter == kReparse) result = ntfs_set_ntfs_reparse_data(inode, bytes, length, 0) ? -1 : 0;
    if (inode && setter == kEfs) {
        /* The raw setter answers an error after storing the value on a file
         * holding data: its success is the "$EFS" stream it leaves. */
        ntfschar efs_name[] = {const_cpu_to_le16('$'), const_cpu_to_le16('E'), const_cpu_to_le16('F'),
                               const_cpu_to_le16('S')};
        (void)ntfs_set_efs_info(inode, bytes, length, 0);
        result = ntfs_attr_exist(inode, AT_LOGGED_UTILITY_STREAM, efs_name, 4) ? 0 : -1;
        /* The data it leaves plain is the ciphertext: marked encrypted as
         * the encrypting system stores it. */
        if (!result && ntfs_attr_set_flags(inode, AT_DATA, AT_UNNAMED, 0, ATTR_IS_ENCRYPTED, ATTR_IS_ENCRYPTED))
            result = -1;
        if (!result) {
            inode->flags |= FILE_ATTR_ENCRYPTED;
            NInoFileNameSetDirty(inode);
            ntfs_inode_mark_dirty(inode);
        }
    }
    if (inode && ntfs_inode_close(inode)) result = -1;
    free(bytes);
    return result;
}

static int run_command(char** field, int count) {
    const char* command = field[0];
    if (!strcmp(command, "mkdir") && count >= 2) return make(field[1], 1, count > 2 && !strcmp(field[2], "compressed"));
    if (!strcmp(command, "create") && count >= 2) return make(field[1], 0, count > 2 && !strcmp(field[2], "compressed"));
    if (!strcmp(command, "write") && count == 5) return write_stream(field[1], field[2], atoll(field[3]), field[4]);
    if (!strcmp(command, "truncate") && count == 4) return truncate_stream(field[1], field[2], atoll(field[3]));
    if (!strcmp(command, "link") && count == 3) return link_entry(field[1], field[2]);
    if (!strcmp(command, "dosname") && count == 3) return dos_name(field[1], field[2]);
    if (!strcmp(command, "objid") && count == 3) return set_value(field[1], field[2], kObjectId);
    if (!strcmp(command, "reparse") && count == 3) return set_value(field[1], field[2], kReparse);
    if (!strcmp(command, "efs") && count == 3) return set_value(field[1], field[2], kEfs);
    errno = EINVAL;
    return -1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ntfs_fixture IMAGE < SCRIPT\n");
        return 2;
    }
    ntfs_set_locale();
    volume = ntfs_mount(argv[1], NTFS_MNT_NONE);
    if (!volume) {
        perror("ntfs_mount");
        return 1;
    }
    static char line[kMaxLine];
    int number = 0;
    int status = 0;
    while (!status && fgets(line, sizeof(line), stdin)) {
        ++number;
        line[strcspn(line, "\r\n")] = 0;
        if (!line[0]) continue;
        char* field[kMaxFields];
        int count = 0;
        for (char* at = line; at && count < kMaxFields; ++count) {
            field[count] = at;
            at = strchr(at, '\t');
            if (at) *at++ = 0;
        }
        errno = 0;
        if (run_command(field, count)) {
            fprintf(stderr, "line %d (%s %s): %s\n", number, field[0], count > 1 ? field[1] : "", strerror(errno));
            status = 1;
        }
    }
    if (ntfs_umount(volume, FALSE)) {
        perror("ntfs_umount");
        status = 1;
    }
    return status;
}
