#pragma once

#include <string>

namespace veltaro::test {

// The server's answer headers and its plain "OK" answer, byte for byte, as the tests compare them.
inline const std::string kPlainHeader =
    "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/plain\r\n\r\n";
inline const std::string kXmlHeader = "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/xml\r\n\r\n";
inline const std::string kOk = kPlainHeader + "OK";

}  // namespace veltaro::test
