#include "report/upload_id.h"

#include "upload/artifact.h"

namespace rarada::report {

bool ValidUploadID(std::string_view id) { return upload::ValidUploadID(id); }

const base::Error& ErrUploadNotPending() {
  static const base::Error err = base::Error::New("artifact upload no longer pending");
  return err;
}

}  // namespace rarada::report
