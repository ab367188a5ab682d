// The card work of one signature sent straight through pcsc-lite, without the provider: VERIFY,
// MSE and PSO on a connected card. The baseline of the signing benchmark.
#pragma once

#include <string>
#include <vector>

namespace csp_test {

/// Connects to the reader, verifies the PIN, sets the security environment of the user key
/// (CardOS V5.3, PKeys1) and has the card compute the raw RSA result of the block. True with
/// the card's big-endian result.
bool signDirectly(const std::string& reader, const std::string& pin, const std::vector<unsigned char>& block,
                  std::vector<unsigned char>& result);

} // namespace csp_test
