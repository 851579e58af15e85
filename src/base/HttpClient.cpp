/*
 * Performs one blocking GET on a fresh libcurl handle per call. The shorter overloads fill in
 * defaults and end in the one with a timeout, which checks the URL, runs the transfer and turns
 * curl's result into a body or an exception. During the transfer, collect gathers the text in a
 * Body and can end it early.
 */
#include "base/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace veltaro {

namespace {

void initialiseCurl() {
    // Global initialisation runs once, even when several threads make their first request
    // together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Body {
    std::string text;
    std::size_t limit;
    std::string_view complete;  // empty: read to the close
    bool completed = false;
};

size_t collect(char* data, size_t size, size_t count, void* userData) {
    auto* body = static_cast<Body*>(userData);
    const size_t bytes = size * count;
    // Bytes past the limit are dropped yet reported as taken, since a smaller count would make
    // curl fail the transfer. With limit 512 and 500 bytes held, a chunk of 100 adds 12.
    if (body->text.size() < body->limit) {
        body->text.append(data, std::min(bytes, body->limit - body->text.size()));
    }
    // The whole text is compared, so the expected body may arrive in several chunks; one longer
    // than the limit can never match.
    if (!body->complete.empty() && body->text == body->complete) {
        // Returning less than was handed over ends the transfer at once.
        body->completed = true;
        return 0;
    }
    return bytes;
}

}  // namespace

std::string HttpClient::get(const std::string& url, std::size_t maxBytes) {
    return get(url, maxBytes, std::string_view());
}

std::string HttpClient::get(const std::string& url, std::size_t maxBytes, std::string_view completeBody) {
    return get(url, maxBytes, completeBody, std::chrono::seconds(60));
}

std::string HttpClient::get(const std::string& url, std::size_t maxBytes, std::string_view completeBody,
                            std::chrono::milliseconds timeout) {
    initialiseCurl();
    {
        std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
        if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
            throw InvalidAddressError("Invalid URL [" + url + "].");
        }
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        throw VeltaroError("Could not create an HTTP client.");
    }
    Body body{std::string(), maxBytes, completeBody};
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    // Keeps curl from using signals for its time-outs, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // Bypasses proxies for every host, including those named by environment variables.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
    // Makes a status of 400 or above an error instead of returning its page as the body.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // At least 1 is passed because curl reads 0 as no time limit.
    const long total = static_cast<long>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
    // Connecting gets at most 10 seconds of the total: 10 of 60, but all of 3.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, std::min(total, 10000L));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, total);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    CURLcode code = curl_easy_perform(curl.get());
    // collect stopping the transfer shows up as a write error; completed tells that success from a
    // real failure.
    if (code == CURLE_WRITE_ERROR && body.completed) {
        return body.text;
    }
    if (code == CURLE_URL_MALFORMAT) {
        throw InvalidAddressError("Invalid URL [" + url + "].");
    }
    if (code != CURLE_OK) {
        std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
        throw VeltaroError("The request [" + url + "] failed: " + reason);
    }
    return body.text;
}

}  // namespace veltaro
