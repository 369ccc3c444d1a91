#pragma once

#include <optional>
#include <string>

#include "brellix/errors.h"
#include "brellix/records.h"
#include "brellix/request.h"
#include "json/reader.h"

namespace tovane::brellix {

/// One request whose successful answer is a single record: its own deadline,
/// doRequest, checkResponse, then the first JSON value of the body decoded
/// into `Record`. A body that does not decode is "Unexpected non-JSON
/// response from <shown>".
template <class Record>
Result<Record> requestRecord(const Context& ctx, const std::string& method, const std::string& url,
                             const std::optional<std::string>& body, const std::string& apiKey,
                             const std::string& organizationID, const std::string& shown) {
  const ScopedContext deadline = WithTimeout(ctx, requestTimeout());
  // Declared after the deadline: the body is closed before it is released.
  TRY(http::HttpResponse response, doRequest(deadline, method, url, body, apiKey, organizationID));
  RETURN_IF_ERROR(checkResponse(response, url));
  Record record;
  if (json::DecodeFirstValue(bodyReader(response), kByteLimits.json_body, FieldsOf(record))) {
    return NewRemoteNetworkError("Unexpected non-JSON response from " + shown);
  }
  return record;
}

}  // namespace tovane::brellix
