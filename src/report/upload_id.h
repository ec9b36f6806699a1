// The artifacts a fleet box is asked for, as the zarn names them, and the
// zarn's word that it no longer waits for one.
#pragma once

#include <string_view>

#include "base/error.h"
#include "upload/poster.h"

namespace rarada::report {

// An artifact the zarn asks a fleet box for. One type with the uploader's,
// so an answer's list goes to the uploader as it stands.
using Upload = upload::Upload;

// 32 lower-case hexadecimal digits: the uploader's rule, the only one.
bool ValidUploadID(std::string_view id);

// "artifact upload no longer pending": the zarn answered 404 to an upload
// or a missing report. The uploader stays silent about it.
const base::Error& ErrUploadNotPending();

}  // namespace rarada::report
