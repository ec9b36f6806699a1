#include "net/eof.h"

namespace rarada::net {

const base::Error& ErrEof() {
  static const base::Error err = base::Error::New("EOF");
  return err;
}

const base::Error& ErrUnexpectedEof() {
  static const base::Error err = base::Error::New("unexpected EOF");
  return err;
}

}  // namespace rarada::net
