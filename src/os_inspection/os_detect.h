// Operating system detection: every disk and partition of one computer of
// the inspection view is examined (master boot records, boot sectors, loader
// files, boot configurations, kernel images) and the installed systems are
// offered as a list, each with its kind, display name, boot partition,
// system partition and system folder.  All detection runs when the iterator
// is made; nothing is raised: an item that cannot be read is left out, with
// a trace line.
#pragma once

#include <memory>
#include <string>

#include "os_inspection/model.h"
#include "os_inspection/nt_boot.h"

namespace qzv {

class os_info {
public:
    virtual ~os_info() = default;
    virtual const std::u16string& GetName() const = 0;
    virtual const std::shared_ptr<partition_info>& GetBootPartition() const = 0;
    virtual const std::shared_ptr<partition_info>& GetSystemPartition() const = 0;
    // The installation's folder below the system partition's root, without
    // drive or leading backslash; empty where no path applies.
    virtual const std::u16string& GetSystemRoot() const = 0;
    // An OS kind id; 52 when none was determined.
    virtual const int& GetKind() const = 0;
};

class os_iterator {
public:
    virtual ~os_iterator() = default;
    virtual const os_info& GetCurrent() const = 0;
    virtual bool IsValid() const = 0;
    virtual void Next() = 0;
};

// Runs the detection over the computer; the iterator stands on the first
// system found.  Null only when memory runs out.
std::unique_ptr<os_iterator> create_os_iterator(const computer_info& computer);

// Where the boot manager's store comes from: the boot store's parser over a
// partition's root folder (null when the partition holds none).  Detection
// asks it for partitions that start the boot manager.  By default (and after
// setting null) it is `create_vista_boot_parser` with the partition.
using vista_boot_parser_factory = std::unique_ptr<nt_boot_parser> (*)(rio_dir* root, bool readOnly);
void set_vista_boot_parser_factory(vista_boot_parser_factory factory);

}  // namespace qzv
