"""Reparse points written through an ntfs-3g mount."""
import os
import struct

MOUNT_POINT_TAG = 0xA0000003


def make_junction(path, target='C:\\data'):
    """Makes the directory `path` a junction (a mount-point reparse point) to `target`."""
    os.mkdir(path)
    substitute = ('\\??\\' + target).encode('utf-16-le')
    printed = target.encode('utf-16-le')
    body = struct.pack('<HHHH', 0, len(substitute), len(substitute) + 2, len(printed)) + substitute + \
        b'\0\0' + printed + b'\0\0'
    os.setxattr(path, 'system.ntfs_reparse_data', struct.pack('<IHH', MOUNT_POINT_TAG, len(body), 0) + body)
