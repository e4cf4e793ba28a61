// The ESMTP parameters after the path of MAIL and RCPT, checked when the
// SMTP extensions are switched on: SIZE and BODY (and AUTH where AUTH is
// offered) on MAIL, none on RCPT. Pure; the verdict names the reply.
#pragma once

#include <cstdint>
#include <string_view>

namespace postern::smtpserver {

enum class ParamVerdict {
  Ok,
  Unsupported,  // a parameter or value we do not offer: 555
  TooBig,       // SIZE above the limit: 552
  Syntax,       // not keyword[=value], or SIZE without a number: 501
};

// params: the text after MAIL's ">", as the client wrote it.
ParamVerdict checkMailParams(std::string_view params, int64_t maxSize, bool authOffered);
ParamVerdict checkRcptParams(std::string_view params);

}  // namespace postern::smtpserver
