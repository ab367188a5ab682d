// Helpers the card tests share: status words and data of an answer, and the public-key side of
// the card's private-key operation.
#pragma once

#include <string>

#include "testbed/card/card.h"

namespace testbed::test {

/// The status word of an answer as hex ("9000"), or "none" when the answer is too short.
std::string sw(const card::Bytes& answer);

/// The data of an answer without its status word.
card::Bytes data(const card::Bytes& answer);

/// input^e mod n with the public half of a PEM private key: undoes the card's operation.
card::Bytes publicOp(const std::string& pem, const card::Bytes& input);

} // namespace testbed::test
