// The service's answers: the envelope never throws, and its data decodes
// into the record of every operation or fails with an exception (which the
// transport reports as an unreadable answer).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "api/records.hpp"
#include "catalog/cache.hpp"
#include "catalog/detail.hpp"
#include "transport/client.hpp"
#include "util/json.hpp"

namespace {

template <class T>
void decode(std::string_view raw) {
  try {
    T out{};
    from_json(velmor::util::Value::parse(raw), out);
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto env = velmor::transport::decode_envelope(body);
  if (!env || !env->data) return 0;
  const std::string_view raw = *env->data;
  namespace api = velmor::api;
  decode<api::LoginData>(raw);
  decode<api::PointsBalance>(raw);
  decode<api::EndpointModelList>(raw);
  decode<api::PriceQuote>(raw);
  decode<api::SubmitResponse>(raw);
  decode<api::UploadTicketData>(raw);
  try {
    api::ModelConfig config{};
    from_json(velmor::util::Value::parse(raw), config);
    (void)velmor::catalog::detail_from_config(config);
  } catch (const std::exception&) {
  }
  try {
    (void)api::decode_query_response(raw);
  } catch (const std::exception&) {
  }
  (void)api::decode_output_slice(raw);
  try {
    (void)velmor::catalog::decode_cache(std::string(raw));
  } catch (const std::exception&) {
  }
  return 0;
}
