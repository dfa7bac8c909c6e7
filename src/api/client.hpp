#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "transport/client.hpp"
#include "util/context.hpp"

namespace velmor::api {

// How long the submit may take: it is sent once and never retried.
inline constexpr std::chrono::seconds kSubmitTimeout{200};

// One method per service operation. Each returns the answer's record or
// throws the transport's error unchanged (callers map it with
// transport::to_cli_error).
class Client {
 public:
  explicit Client(transport::Client transport) : transport_(std::move(transport)) {}

  transport::Client& transport() { return transport_; }
  const transport::Client& transport() const { return transport_; }

  // Sign-in: unsigned.
  LoginData login(const util::Context& ctx, const std::string& email, const std::string& password,
                  const std::string& device_id) const;
  LoginData auth_with_google(const util::Context& ctx, const std::string& id_token, const std::string& device_id) const;
  LoginData exchange_cli_key(const util::Context& ctx, const std::string& key, const std::string& device_id) const;
  LoginData refresh_session(const util::Context& ctx, const std::string& refresh_token,
                            const std::string& device_id) const;

  PointsBalance balance(const util::Context& ctx) const;
  EndpointModelList endpoint_models(const util::Context& ctx) const;
  ModelConfig model_config(const util::Context& ctx, const std::string& model_id) const;

  // Prices one item: the request is sent without its quantity; `req` is unchanged.
  PriceQuote quote(const util::Context& ctx, const GenerationRequest& req) const;
  // Sent once: never repeated after a network or server failure (only
  // replayed after a successful renewal), since a repeat could charge twice.
  SubmitResponse submit(const util::Context& ctx, const GenerationRequest& req) const;

  UploadTicketData upload_tickets(const util::Context& ctx, const std::vector<UploadTicketFile>& files) const;
  QueryResponse query(const util::Context& ctx, const std::vector<std::string>& task_ids) const;

 private:
  transport::Client transport_;
};

}  // namespace velmor::api
