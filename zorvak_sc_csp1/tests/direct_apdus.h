// The card work of one signature sent straight through pcsc-lite, without the provider: VERIFY
// (typed, or entered on the PIN pad), MSE and PSO on a connected card. The baseline of the
// signing benchmark.
#pragma once

#include <string>
#include <vector>

namespace csp_test {

/// Connects to the reader, verifies the PIN, sets the security environment of the user key
/// (CardOS V5.3, PKeys1) and has the card compute the raw RSA result of the block. True with
/// the card's big-endian result.
bool signDirectly(const std::string& reader, const std::string& pin, const std::vector<unsigned char>& block,
                  std::vector<unsigned char>& result);

/// The same on a PIN pad, as the provider does it: the reader's feature list, the selection of
/// the card's folder, the PIN-pad VERIFY (the PIN comes from the reader's keypad), then MSE and
/// PSO. True with the card's big-endian result.
bool signDirectlyOnPinPad(const std::string& reader, const std::vector<unsigned char>& block,
                          std::vector<unsigned char>& result);

} // namespace csp_test
