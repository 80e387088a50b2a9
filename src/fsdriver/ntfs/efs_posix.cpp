// Without the Windows certificate store no key can be recovered.
#define WZT_SOURCE_ID 0x00F51321

#include "fsdriver/driver.h"
#include "fsdriver/ntfs/efs.h"

namespace FsDriver::Ntfs {

std::unique_ptr<EfsKeyStore> OpenEfsKeyStore() { RaiseFileError(WZT_SITE(1), Common::kErrorNotSupported); }

}  // namespace FsDriver::Ntfs
