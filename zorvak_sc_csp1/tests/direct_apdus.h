// The card work of one signature sent straight through pcsc-lite, without the provider: the
// PIN-pad VERIFY, MSE and PSO on a connected card. The baseline of the signing benchmark.
#pragma once

#include <string>
#include <vector>

namespace csp_test {

/// Connects to the PIN-pad reader and signs as the provider does: the reader's feature list,
/// the selection of the card's folder, the PIN-pad VERIFY (the PIN comes from the reader's
/// keypad), then MSE and PSO with the user key's security environment (CardOS V5.3, PKeys1).
/// True with the card's big-endian raw RSA result of the block.
bool signDirectlyOnPinPad(const std::string& reader, const std::vector<unsigned char>& block,
                          std::vector<unsigned char>& result);

} // namespace csp_test
