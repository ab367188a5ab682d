/*
 * Emulates the card's command handling on top of a profile. A command enters through transmit,
 * which parses it, applies any fault rule, lets dispatch pick the handler, and shapes the reply
 * for T=0 or T=1. Handlers share the session, which holds the selected path, verification flags,
 * key choice and waiting data and is lost on reset, and the profile, whose changes go to the
 * persist callback. A private-key operation needs this order: select within 0FFF/1100, choose the
 * key, and verify the PIN at some point before the operation.
 */
#include "testbed/card/card.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

namespace testbed::card {

namespace {

constexpr std::uint16_t SW_OK = 0x9000;
constexpr std::uint16_t SW_WRONG_LENGTH = 0x6700;
constexpr std::uint16_t SW_SECURITY = 0x6982;
constexpr std::uint16_t SW_BLOCKED = 0x6983;
constexpr std::uint16_t SW_CONDITIONS = 0x6985;
constexpr std::uint16_t SW_NO_EF = 0x6986;
constexpr std::uint16_t SW_WRONG_DATA = 0x6A80;
constexpr std::uint16_t SW_NOT_FOUND = 0x6A82;
constexpr std::uint16_t SW_NO_SPACE = 0x6A84;
constexpr std::uint16_t SW_WRONG_P1P2 = 0x6A86;
constexpr std::uint16_t SW_REF_NOT_FOUND = 0x6A88;
constexpr std::uint16_t SW_OFFSET = 0x6B00;
constexpr std::uint16_t SW_INS = 0x6D00;
constexpr std::uint16_t SW_CLA = 0x6E00;

// Upper-case text as in the profile's file paths: 0x13 and 0x00 give "1300". Lookups compare these
// strings directly, so the case matters.
std::string fidText(std::uint8_t hi, std::uint8_t lo)
{
    const std::uint8_t b[2] = {hi, lo};
    return toHex(b);
}

// No parts give an empty string, which is how the MF is written throughout.
std::string join(const std::vector<std::string>& parts)
{
    std::string s;
    for (const auto& p : parts) {
        if (!s.empty())
            s += '/';
        s += p;
    }
    return s;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Null when the PEM cannot be read; performSecurityOperation answers 6F00 then.
std::unique_ptr<EVP_PKEY, PkeyFree> loadKey(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

/// The raw RSA private-key operation, block^d mod n; nullopt when the block is not below n.
std::optional<Bytes> rawPrivate(EVP_PKEY* key, std::span<const std::uint8_t> block)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (!ctx)
        return std::nullopt;
    std::optional<Bytes> result;
    std::size_t outLen = 0;
    // Decryption without padding is the bare private-key operation, so the host's block is used as
    // it is, whether for a signature or a decryption. The first EVP_PKEY_decrypt call has no
    // output buffer and only asks for the size.
    if (EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0
        && EVP_PKEY_decrypt(ctx, nullptr, &outLen, block.data(), block.size()) > 0) {
        Bytes out(outLen);
        if (EVP_PKEY_decrypt(ctx, out.data(), &outLen, block.data(), block.size()) > 0) {
            out.resize(outLen);
            // Right-align to the modulus length.
            const std::size_t n = std::size_t(EVP_PKEY_get_size(key));
            if (out.size() < n)
                out.insert(out.begin(), n - out.size(), 0);
            result = std::move(out);
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return result;
}

} // namespace

Card::Card(CardProfile profile, Persist persist)
    : m_profile(std::move(profile)), m_persist(std::move(persist))
{
}

Card::~Card() = default;

std::optional<Bytes> Card::powerUp()
{
    // Reset before the mute check, so a card that gives no ATR has lost its PIN state as well.
    m_session = Session{};
    if (m_profile.faults.mute) {
        m_powered = false;
        return std::nullopt;
    }
    m_powered = true;
    return m_profile.atr;
}

void Card::powerDown()
{
    m_session = Session{};
    m_powered = false;
}

void Card::persist()
{
    if (m_persist)
        m_persist(m_profile);
}

Bytes Card::transmit(std::span<const std::uint8_t> apdu, Protocol protocol)
{
    if (!m_powered || m_profile.faults.muteAfterAtr)
        return {};
    auto parsed = parseCommand(apdu);
    if (!parsed) {
        m_session.pending.clear();
        return withStatus({}, SW_WRONG_LENGTH);
    }
    const Command& c = *parsed;

    // The first matching rule answers, and the command itself is not run, so a faulted VERIFY
    // costs no PIN try. Unset fields match anything. A count of 0 is spent, and -1 is never
    // counted down. A reduced count is persisted, so that it also holds for a card loaded again
    // from its profile.
    for (auto& rule : m_profile.faults.rules) {
        if (rule.times == 0)
            continue;
        if ((rule.ins && *rule.ins != c.ins) || (rule.p1 && *rule.p1 != c.p1) || (rule.p2 && *rule.p2 != c.p2))
            continue;
        if (rule.times > 0) {
            --rule.times;
            persist();
        }
        m_session.pending.clear();
        return withStatus({}, rule.sw);
    }

    // Waiting T=0 data survives only GET RESPONSE; any other command discards it.
    if (c.ins != 0xC0)
        m_session.pending.clear();
    Reply r = dispatch(c, protocol);
    // Data leaves the card only with 9000 or 61xx. Any other status goes out alone.
    if (r.data.empty() || (r.sw != SW_OK && (r.sw >> 8) != 0x61))
        return withStatus({}, r.sw);
    // getResponse has already cut the data and chosen the status, so the shaping below must not
    // touch it again.
    if (c.ins == 0xC0)
        return withStatus(std::move(r.data), r.sw);

    if (protocol == Protocol::T1) {
        if (!c.le)
            return withStatus({}, r.sw); // no answer data asked for
        // Under T=1 le is an upper limit: a 16-byte answer to le = 256 goes out whole with 9000.
        if (r.data.size() > *c.le)
            r.data.resize(*c.le);
        return withStatus(std::move(r.data), r.sw);
    }
    // T=0: a command without data gets its answer at once when the length is right; any
    // other answer waits for GET RESPONSE.
    if (c.data.empty() && c.le) {
        // Under T=0 the length must match exactly. A 16-byte answer to le = 256 gives 6C10, and
        // the host has to send the command again with le = 16. Nothing is kept for GET RESPONSE
        // here.
        const std::uint32_t asked = *c.le;
        if (r.data.size() != asked)
            return withStatus({}, std::uint16_t(0x6C00 | (r.data.size() & 0xFF)));
        return withStatus(std::move(r.data), r.sw);
    }
    // The low byte tells how much is waiting: 128 bytes give 6180, and 256 or more give 6100.
    const std::size_t n = r.data.size();
    m_session.pending = std::move(r.data);
    return withStatus({}, std::uint16_t(0x6100 | (n >= 256 ? 0 : n)));
}

Card::Reply Card::dispatch(const Command& c, Protocol protocol)
{
    if (c.cla != 0x00 && c.cla != 0x80 && c.cla != 0x0C)
        return {{}, SW_CLA};
    if (c.cla == 0x80) {
        switch (c.ins) {
        case 0xCA: return getData(c);
        case 0xDA: return putData(c);
        // Needs the card code verified in this session. P2 of 20 turns adminMode on, and any other
        // value turns it off.
        case 0x10:
            if (!m_session.cardCodeVerified)
                return {{}, SW_SECURITY};
            m_session.adminMode = c.p2 == 0x20;
            return {};
        default: return {{}, SW_INS};
        }
    }
    // Class 0C is accepted for VERIFY alone.
    if (c.cla == 0x0C && c.ins != 0x20)
        return {{}, SW_CLA};
    switch (c.ins) {
    case 0xA4: return select(c);
    case 0xB0: return readBinary(c);
    case 0xD6: return updateBinary(c);
    case 0x20: return verify(c);
    case 0x24: return changeReferenceData(c);
    case 0x2C: return resetRetryCounter(c);
    case 0x22: return manageSecurityEnvironment(c);
    case 0x2A: return performSecurityOperation(c);
    case 0xCA: return getData(c);
    case 0xDA: return putData(c);
    case 0xC0:
        if (protocol != Protocol::T0)
            return {{}, SW_INS};
        return getResponse(c);
    default: return {{}, SW_INS};
    }
}

std::string Card::currentPath() const
{
    return join(m_session.current);
}

// The fixed directories of the maker's kinds exist even with no files in them. Any other directory
// exists only as the beginning of some file's path.
bool Card::isDf(const std::string& path) const
{
    if (path.empty())
        return true;
    if (m_profile.kind != CardKind::Unknown
        && (path == "0FFF" || path == "0FFF/1100" || path == "0FFF/1200" || path == "0FFF/1300"))
        return true;
    // The slash makes whole names match: "0FFF/11" is not a directory just because
    // "0FFF/1100/1000" exists.
    const std::string prefix = path + "/";
    for (const auto& [p, f] : m_profile.files)
        if (p.compare(0, prefix.size(), prefix) == 0)
            return true;
    return false;
}

// Builds the wanted path first and makes it current only if it names a file or directory, so a
// failed selection leaves the previous one in place.
Card::Reply Card::select(const Command& c)
{
    std::vector<std::string> target;
    if (c.data.size() % 2 != 0)
        return {{}, SW_WRONG_LENGTH};
    std::vector<std::string> fids;
    for (std::size_t i = 0; i < c.data.size(); i += 2)
        fids.push_back(fidText(c.data[i], c.data[i + 1]));

    if (c.p1 == 0x00) {
        if (fids.empty() || (fids.size() == 1 && fids[0] == "3F00")) {
            target.clear();
        } else if (fids.size() == 1) {
            // A single identifier is looked up in the current directory. If a file is selected,
            // its name is dropped first: from 0FFF/1300/0012, selecting 0013 leads to
            // 0FFF/1300/0013.
            target = m_session.current;
            if (!isDf(join(target)) && !target.empty())
                target.pop_back();
            target.push_back(fids[0]);
        } else {
            return {{}, SW_WRONG_LENGTH};
        }
    } else if (c.p1 == 0x08 || c.p1 == 0x09) {
        if (fids.empty())
            return {{}, SW_WRONG_LENGTH};
        // P1 of 09 continues from the current directory, while 08 starts with an empty target, at
        // the MF.
        if (c.p1 == 0x09) {
            target = m_session.current;
            if (!isDf(join(target)) && !target.empty())
                target.pop_back();
        }
        for (std::size_t i = 0; i < fids.size(); ++i) {
            // Stored paths begin below the MF, so a leading 3F00 adds nothing.
            if (i == 0 && c.p1 == 0x08 && fids[i] == "3F00")
                continue;
            target.push_back(fids[i]);
        }
    } else {
        return {{}, SW_WRONG_P1P2};
    }

    const std::string path = join(target);
    const FileEntry* ef = m_profile.file(path);
    const bool df = isDf(path);
    if (!ef && !df)
        return {{}, SW_NOT_FOUND};
    // Takes effect before P2 is looked at, so the 6A86 for an unsupported P2 comes with the new
    // file already selected.
    m_session.current = target;

    if (c.p2 == 0x0C)
        return {};
    if (c.p2 != 0x00 && c.p2 != 0x04)
        return {{}, SW_WRONG_P1P2};
    Bytes fid = target.empty() ? Bytes{0x3F, 0x00} : fromHex(target.back());
    Bytes fcp;
    if (ef) {
        // The second byte counts what follows: 4 bytes of size, 3 of descriptor, 4 of identifier
        // and 3 of life cycle make 14 = 0E. A 128-byte file has the size 00 80. The directory form
        // has no size, which leaves 10 = 0A.
        const std::size_t size = ef->data.size();
        fcp = {0x62, 0x0E, 0x80, 0x02, std::uint8_t(size >> 8), std::uint8_t(size), 0x82, 0x01, 0x01,
               0x83, 0x02, fid[0], fid[1], 0x8A, 0x01, 0x05};
    } else {
        fcp = {0x62, 0x0A, 0x82, 0x01, 0x38, 0x83, 0x02, fid[0], fid[1], 0x8A, 0x01, 0x05};
    }
    return {fcp, SW_OK};
}

bool Card::allowed(Access access) const
{
    switch (access) {
    case Access::Always: return true;
    case Access::Pin: return m_session.pinVerified;
    case Access::CardCode: return m_session.cardCodeVerified;
    case Access::Never: return false;
    }
    return false;
}

Card::Reply Card::readBinary(const Command& c)
{
    if (c.p1 & 0x80)
        return {{}, SW_WRONG_P1P2}; // short file identifiers are not used on these cards
    const FileEntry* ef = m_profile.file(currentPath());
    if (!ef)
        return {{}, SW_NO_EF};
    if (!allowed(ef->read))
        return {{}, SW_SECURITY};
    // P1 gives the high byte; with its top bit refused above, offsets reach 7FFF. P1 01 and P2 10
    // mean 272.
    const std::size_t offset = std::size_t(c.p1) << 8 | c.p2;
    if (offset >= ef->data.size())
        return {{}, SW_OFFSET};
    const std::size_t available = ef->data.size() - offset;
    // The parser turns a zero le into 256 or 65536, so 0 here means that le was absent.
    const std::size_t asked = c.le ? *c.le : 0;
    if (asked == 0)
        return {{}, SW_WRONG_LENGTH};
    // The largest le of each form means as much as there is. On a 64-byte file read from 0, le 00
    // returns 64 bytes, while le 50 (80 bytes) gets 6C40.
    const bool most = (!c.extended && asked == 256) || (c.extended && asked == 65536);
    if (asked > available && !most)
        return {{}, std::uint16_t(0x6C00 | (available > 0xFF ? 0 : available))};
    const std::size_t n = std::min(asked, available);
    return {Bytes(ef->data.begin() + long(offset), ef->data.begin() + long(offset + n)), SW_OK};
}

Card::Reply Card::updateBinary(const Command& c)
{
    if (c.p1 & 0x80)
        return {{}, SW_WRONG_P1P2};
    FileEntry* ef = m_profile.file(currentPath());
    if (!ef)
        return {{}, SW_NO_EF};
    if (!allowed(ef->update))
        return {{}, SW_SECURITY};
    if (c.data.empty())
        return {{}, SW_WRONG_LENGTH};
    const std::size_t offset = std::size_t(c.p1) << 8 | c.p2;
    if (offset >= ef->data.size())
        return {{}, SW_OFFSET};
    // A write must fit entirely, otherwise nothing is changed; files never grow.
    if (offset + c.data.size() > ef->data.size())
        return {{}, SW_NO_SPACE};
    std::copy(c.data.begin(), c.data.end(), ef->data.begin() + long(offset));
    persist();
    return {};
}

// Compares one secret and keeps its try counter, for VERIFY and for the PIN change alike. It
// leaves the session flags to the caller.
Card::Reply Card::checkSecret(Secret& secret, std::span<const std::uint8_t> block, bool counterStatus)
{
    if (!secret.isSet())
        return {{}, SW_REF_NOT_FOUND};
    // Checked before the comparison, so once the tries are used up even the right value is
    // refused.
    if (secret.triesLeft <= 0)
        return {{}, SW_BLOCKED};
    if (secret.matches(block)) {
        // Persists only if the counter changes, so a right PIN on a full counter writes nothing.
        if (secret.triesLeft != secret.maxTries) {
            secret.triesLeft = secret.maxTries;
            persist();
        }
        return {};
    }
    // The lost try is persisted before the answer goes out, so a reset does not give it back.
    --secret.triesLeft;
    persist();
    // With 5 tries, the first miss answers 63C4. The limit of 15 keeps the count within the last
    // hex digit. Without counter status a miss answers 6300, and the one that uses up the last try
    // 6983.
    if (counterStatus)
        return {{}, std::uint16_t(0x63C0 | std::min(secret.triesLeft, 15))};
    return {{}, std::uint16_t(secret.triesLeft == 0 ? SW_BLOCKED : 0x6300)};
}

Card::Reply Card::verify(const Command& c)
{
    if (c.p1 != 0x00)
        return {{}, SW_WRONG_P1P2};
    const bool user = c.p2 == 0x82;
    if (!user && c.p2 != 0x81)
        return {{}, SW_REF_NOT_FOUND};
    Secret& secret = user ? m_profile.pin : m_profile.cardCode;
    Bytes block = c.data;
    if (c.cla == 0x0C) {
        // Secure-messaging form: the value in a data object of tag 80.
        if (user || block.size() < 2 || block[0] != 0x80 || block[1] != block.size() - 2)
            return {{}, SW_WRONG_DATA};
        // For the card code, 80 08 followed by eight bytes leaves the same eight-byte block as the
        // plain form.
        block.erase(block.begin(), block.begin() + 2);
    }
    // Without a value, VERIFY only reports the state: it costs no try and leaves the verified
    // flags alone. The count is given even when wrongPinCounter is false.
    if (block.empty()) {
        if (!secret.isSet())
            return {{}, SW_REF_NOT_FOUND};
        if (secret.triesLeft <= 0)
            return {{}, SW_BLOCKED};
        return {{}, std::uint16_t(0x63C0 | std::min(secret.triesLeft, 15))};
    }
    if (block.size() != 8)
        return {{}, SW_WRONG_LENGTH};
    // Any result other than 9000 also withdraws an earlier verification of the same secret. The
    // card code always reports its remaining tries.
    Reply r = checkSecret(secret, block, user ? m_profile.wrongPinCounter : true);
    if (user)
        m_session.pinVerified = r.sw == SW_OK;
    else
        m_session.cardCodeVerified = r.sw == SW_OK;
    std::fill(block.begin(), block.end(), 0);
    return r;
}

Card::Reply Card::changeReferenceData(const Command& c)
{
    if (c.p2 != 0x82)
        return {{}, SW_REF_NOT_FOUND};
    if (c.p1 == 0x01) {
        // New PIN only: allowed after VERIFY in this card session.
        if (c.data.size() != 8)
            return {{}, SW_WRONG_LENGTH};
        if (!m_session.pinVerified)
            return {{}, SW_SECURITY};
        // The limit is carried across set, and the counter is filled up to it.
        const int max = m_profile.pin.maxTries;
        m_profile.pin.set(c.data);
        m_profile.pin.maxTries = max;
        m_profile.pin.triesLeft = max;
        persist();
        return {};
    }
    if (c.p1 == 0x00) {
        // Current PIN followed by the new one.
        if (c.data.size() != 16)
            return {{}, SW_WRONG_LENGTH};
        // The current PIN goes through the same counter as VERIFY, so a wrong one costs a try and
        // also ends the verified state.
        Reply r = checkSecret(m_profile.pin, std::span(c.data).first(8), m_profile.wrongPinCounter);
        if (r.sw != SW_OK) {
            m_session.pinVerified = false;
            return r;
        }
        m_profile.pin.set(std::span(c.data).subspan(8, 8));
        // A successful change counts as a verification, so no VERIFY is needed after it.
        m_session.pinVerified = true;
        persist();
        return {};
    }
    return {{}, SW_WRONG_P1P2};
}

Card::Reply Card::resetRetryCounter(const Command& c)
{
    if (c.p1 != 0x02 || c.p2 != 0x81)
        return {{}, SW_WRONG_P1P2};
    if (c.data.size() != 8)
        return {{}, SW_WRONG_LENGTH};
    // The card code can be set once; afterwards it is only verified.
    if (m_profile.cardCode.isSet())
        return {{}, SW_CONDITIONS};
    m_profile.cardCode.maxTries = 3;
    // Only stores the code. The session is not marked as verified, so VERIFY with reference 81
    // must follow before anything that needs the code.
    m_profile.cardCode.set(c.data);
    persist();
    return {};
}

Card::Reply Card::manageSecurityEnvironment(const Command& c)
{
    // This form drops the key chosen earlier, so a key has to be chosen again before the next
    // private-key operation.
    if (c.p1 == 0xF3 && c.p2 == 0x01) {
        m_session.seRestored = true;
        m_session.keyIndex.reset();
        return {};
    }
    if ((c.p1 != 0xF1 && c.p1 != 0x41) || c.p2 != 0xB8)
        return {{}, SW_WRONG_P1P2};
    // The profile holds the form as hexadecimal text, "41" or "F1", to be compared with P1. A card
    // accepts only its own form.
    const std::uint8_t form = std::uint8_t(std::stoi(m_profile.mseForm, nullptr, 16));
    if (c.p1 != form)
        return {{}, SW_WRONG_DATA};
    const std::string here = currentPath();
    // Compares the first nine characters, so the directory itself and a file in it, such as
    // 0FFF/1100/1011, both pass.
    if (here.compare(0, 9, "0FFF/1100") != 0)
        return {{}, SW_REF_NOT_FOUND};
    int index = -1;
    const Bytes& d = c.data;
    if (c.p1 == 0xF1) {
        if (d.size() != 3 || d[0] != 0x83 || d[1] != 0x01)
            return {{}, SW_WRONG_DATA};
        index = d[2] == 0x30 ? 0 : d[2] == 0x31 ? 1 : -1;
    } else {
        // The fixed end of the nine-byte template. 84 01 05 followed by it chooses index 0, and 84
        // 01 06 index 1; the three-byte form uses 30 and 31 instead.
        const Bytes tail = {0x95, 0x01, 0x40, 0x80, 0x01, 0x08};
        if (d.size() != 9 || d[0] != 0x84 || d[1] != 0x01 || !std::equal(tail.begin(), tail.end(), d.begin() + 3))
            return {{}, SW_WRONG_DATA};
        index = d[2] == 0x05 ? 0 : d[2] == 0x06 ? 1 : -1;
    }
    // A key the profile does not hold is refused, and the earlier choice stays.
    if (index < 0 || !m_profile.keys.count(index))
        return {{}, SW_REF_NOT_FOUND};
    m_session.keyIndex = index;
    return {};
}

Card::Reply Card::performSecurityOperation(const Command& c)
{
    if (c.p1 != 0x80 || c.p2 != 0x86)
        return {{}, SW_WRONG_P1P2};
    // Key choice and PIN are both read from the session and not used up, so several operations can
    // follow one VERIFY.
    if (!m_session.keyIndex)
        return {{}, SW_CONDITIONS};
    if (!m_session.pinVerified)
        return {{}, SW_SECURITY};
    // The data is a 00 byte and then a block of exactly the modulus length: 129 bytes for a
    // 1024-bit key.
    if (c.data.size() < 2 || c.data[0] != 0x00)
        return {{}, SW_WRONG_DATA};
    auto key = loadKey(m_profile.keys.at(*m_session.keyIndex));
    if (!key)
        return {{}, 0x6F00};
    const std::size_t n = std::size_t(EVP_PKEY_get_size(key.get()));
    std::span<const std::uint8_t> block(c.data.data() + 1, c.data.size() - 1);
    if (block.size() != n)
        return {{}, SW_WRONG_LENGTH};
    auto out = rawPrivate(key.get(), block);
    if (!out)
        return {{}, SW_WRONG_DATA};
    // Both faults work on the finished result. XOR with a non-zero value always changes the last
    // byte, but keeps the length.
    if (m_profile.faults.wrongSignature)
        out->back() ^= 0x5A;
    if (m_profile.faults.stripLeadingZeros) {
        auto first = std::find_if(out->begin(), out->end(), [](std::uint8_t b) { return b != 0; });
        // With a 1024-bit key, a result beginning 00 02 comes out as 127 bytes.
        out->erase(out->begin(), first);
    }
    return {std::move(*out), SW_OK};
}

Card::Reply Card::getData(const Command& c)
{
    if (c.cla == 0x00 && c.p1 == 0x01 && c.p2 == 0x96)
        return {{0x01, 0x96, m_profile.platformByte, 0x00, 0x00, 0x00}, SW_OK};
    if (c.cla == 0x80 && c.p1 == 0x00 && c.p2 == 0x81) {
        if (m_profile.versionQueryStatus == SW_OK)
            return {{0x00}, SW_OK};
        return {{}, m_profile.versionQueryStatus};
    }
    return {{}, SW_REF_NOT_FOUND};
}

Card::Reply Card::putData(const Command& c)
{
    if (!m_session.cardCodeVerified)
        return {{}, SW_SECURITY};
    if (c.data.empty())
        return {{}, SW_WRONG_LENGTH};
    // All four header bytes form the name, e.g. "80DA0102", so the same P1 P2 sent with class 00
    // is a separate object. Writing the same name again replaces the data.
    const std::uint8_t head[4] = {c.cla, c.ins, c.p1, c.p2};
    m_profile.dataObjects[toHex(head)] = c.data;
    persist();
    return {};
}

Card::Reply Card::getResponse(const Command& c)
{
    if (c.p1 != 0 || c.p2 != 0)
        return {{}, SW_WRONG_P1P2};
    if (m_session.pending.empty())
        return {{}, SW_CONDITIONS};
    const std::size_t asked = c.le ? *c.le : 0;
    const std::size_t have = m_session.pending.size();
    // Asking for more than is waiting returns the available length and consumes nothing, so the
    // host can ask again.
    if (asked == 0 || asked > have)
        return {{}, std::uint16_t(0x6C00 | (have >= 256 ? 0 : have))};
    Bytes out(m_session.pending.begin(), m_session.pending.begin() + long(asked));
    m_session.pending.erase(m_session.pending.begin(), m_session.pending.begin() + long(asked));
    const std::size_t rest = m_session.pending.size();
    // 256 waiting bytes read with le = 128 give 128 bytes and 6180, and the next 128 end with
    // 9000.
    return {std::move(out), rest == 0 ? SW_OK : std::uint16_t(0x6100 | (rest >= 256 ? 0 : rest))};
}

} // namespace testbed::card
