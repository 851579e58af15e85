/*
 * Builds replies by putting a fixed HTTP/1.0 header before the body; no length is sent, so the
 * body ends where the connection closes.
 */
#include "protocol/Reply.h"

namespace veltaro {

std::string Reply::response(const std::string& contentType, const std::string& body) {
    return "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: " + contentType + "\r\n\r\n" + body;
}

Reply Reply::plain(const std::string& body, FollowUp followUp) {
    return Reply{response("text/plain", body), Outcome::Answered, followUp};
}

Reply Reply::silent() {
    return Reply{std::string(), Outcome::Silent, FollowUp::None};
}

}  // namespace veltaro
