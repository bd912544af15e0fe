/*
 * Holds the out-of-line writers. encode_payload serialises a ResponsePayload through
 * Codec<ResponsePayload>::write, which writes the internally tagged form, and Base64Codec encodes
 * blob bytes before writing them as a JSON string.
 */
#include "protocol/payload.h"

#include "base/base64.h"

namespace orvo {

Result<std::string> encode_payload(const ResponsePayload& payload) { return json::serialize(payload); }

}  // namespace orvo

namespace orvo::json {

void Base64Codec::write(std::string& out, const std::string& bytes) { write_string(out, base64::encode(bytes)); }

Value Base64Codec::to_value(const std::string& bytes) { return Value(base64::encode(bytes)); }

void Codec<ResponsePayload>::write(std::string& out, const ResponsePayload& payload) {
  detail::write_internal(out, payload);
}

}  // namespace orvo::json
