/*
 * Joins the values of an access key's text pieces into one byte run and reads the project code and
 * key bytes from it.
 */
#include "noctild/lang/license/license.h"

#include "tessel/io/data_input.h"
#include "tessel/io/io_error.h"
#include "tessel/util/hexa32/hexa32.h"

namespace noctild::license {

License Parse(std::string_view access_key) {
  tessel::io::DataOutputX out;
  size_t from = 0;
  while (true) {
    const size_t dash = access_key.find('-', from);
    // For the last piece dash is npos, and substr cuts the oversized count back to the end of the
    // text.
    out.WriteLong(tessel::hexa32::ToLong32(access_key.substr(from, dash - from)));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  tessel::io::DataInputX in(out.View());
  License lic;
  lic.pcode = in.ReadDecimal();
  // A negative count means that ReadDecimal ran past the supplied bytes.
  if (in.Available() < 0) throw tessel::io::ReadError("access key: project code is cut short");
  lic.key = in.ReadBlobBounded("access key");
  return lic;
}

}  // namespace noctild::license
