#include "file/file_object.h"

#include "common/message_catalog.h"

#define WZT_SOURCE_ID 0x00C01211

void file_object::control(void*) { not_supported(); }

void file_object::not_supported() {
    if (last_error_.Code() != 0) return;
    last_error_ = Common::Error(WZT_SITE(1), Common::kErrorNotSupported,
                                Common::MessageText(Common::kMsgOperationNotSupported));
}
