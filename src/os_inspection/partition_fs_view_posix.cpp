// No system view of volumes outside Windows.
#include "os_inspection/partition_fs_view.h"

namespace qzv {

rio_dir* open_system_dir(const std::u16string&) { return nullptr; }

}  // namespace qzv
