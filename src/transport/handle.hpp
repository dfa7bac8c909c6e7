#pragma once

#include <curl/curl.h>

#include <memory>

namespace velmor::transport {

// The HTTP library's handles, owned: each freed the library's way.
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};
using HeaderList = std::unique_ptr<curl_slist, ListFree>;
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;
using CurlText = std::unique_ptr<char, TextFree>;

// An easy handle in a multi handle for one transfer, taken out on every way out.
class Attachment {
 public:
  Attachment(CURLM* m, CURL* e) : m_(m), e_(e), rc_(curl_multi_add_handle(m, e)) {}
  ~Attachment() {
    if (rc_ == CURLM_OK) curl_multi_remove_handle(m_, e_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  CURLMcode status() const { return rc_; }

 private:
  CURLM* m_;
  CURL* e_;
  CURLMcode rc_;
};

}  // namespace velmor::transport
