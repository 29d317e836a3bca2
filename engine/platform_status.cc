// The status of an operating-system failure (platform_status.h).
#include "engine/platform_status.h"

namespace kalvoio::engine {

Status status_from_platform(platform::Err err) {
  switch (err) {
    case platform::Err::kNotFound:
      return kFileNotFound;
    case platform::Err::kNoAccess:
    case platform::Err::kIsLink:  // a link where none may be
      return kOpenModeRefused;
    case platform::Err::kNoSpace:
      return Status::class9(kErrDiskFull);
    case platform::Err::kIsDirectory:
      return kPermanentError;
    case platform::Err::kNoResource:
      return Status::class9(kErrResource);
    case platform::Err::kExists:  // no fresh name to be had
    case platform::Err::kNone:    // a failure that named no reason
    case platform::Err::kOther:
      break;
  }
  return Status::class9(kErrIo);
}

}  // namespace kalvoio::engine
