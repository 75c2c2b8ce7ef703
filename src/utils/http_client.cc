#include "utils/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace tarsk::utils {
namespace {

constexpr long kMaxRedirects = 10;

void GlobalInit() {
  // curl_global_init is not safe to race with other threads using curl.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpClient::ResponseHandler* on_response = nullptr;
  const HttpClient::DataHandler* on_data = nullptr;
  bool responded = false;
  base::Error stop;  // the handler error that ended the transfer

  base::Error Respond() {
    responded = true;
    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response.content_length = length;
    return (*on_response)(response);
  }
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->responded) t->stop = t->Respond();
  if (t->stop.ok()) t->stop = (*t->on_data)(std::string_view(data, n));
  // Anything but n makes curl end the transfer with CURLE_WRITE_ERROR.
  return t->stop.ok() ? n : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool IsHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { GlobalInit(); }

base::Error ValidateUrl(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (handle == nullptr) return base::Error::New("out of memory");
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return base::Error::New("parse '" + url + "': " + curl_url_strerror(rc));
  return base::Error();
}

base::Error HttpClient::Get(const std::string& url, const ResponseHandler& on_response,
                            const DataHandler& on_data) const {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (curl == nullptr) return base::Error::New("cannot create a transfer");
  // curl adds "Accept: */*" unless told to drop it; only User-Agent is ours.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept:"));

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.on_response = &on_response;
  transfer.on_data = &on_data;
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // What starts encrypted stays encrypted: a redirect from https to plain
  // http would hand the download to anyone on the path.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, IsHttps(url) ? "https" : "http,https");
  if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(c);
  if (!transfer.stop.ok()) return transfer.stop;
  // The library's text as it wrote it ("SSL certificate problem: ..."): it
  // is quoted after the caller's prefix, not a text of ours.
  if (rc != CURLE_OK) {
    return base::Error::New(error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
  }
  // An empty body never reached WriteBody.
  if (!transfer.responded) return transfer.Respond();
  return base::Error();
}

}  // namespace tarsk::utils
