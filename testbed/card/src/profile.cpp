/*
 * Converts card profiles to JSON text and back, and keeps them on disk. saveProfile goes through
 * profileToJson and loadProfile through profileFromJson; the two converters use paired helpers for
 * secrets, status words and access names, so a field added to one side needs its counterpart on
 * the other. A table of card kinds supplies the stored names and the ATR used when a profile gives
 * none. Secrets are kept as a salt and a SHA-256 digest, and a check hashes the offered block
 * again under the stored salt.
 */
#include "testbed/card/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace testbed::card {

using nlohmann::json;

namespace {

struct KindInfo {
    CardKind kind;
    const char* name;
    const char* atr;
};

// The names are the text stored under "kind", so renaming one makes existing profiles with the old
// name fail to load. A CardKind without a row here is written as "unknown" and gets an empty
// default ATR.
const KindInfo kKinds[] = {
    {CardKind::CardOsM4, "cardos-m4", "3BE200FFC11031FE55C8029C"},
    {CardKind::CardOs68k, "cardos-68k", "3BD21802C10A31FE58C80D51"},
    {CardKind::CardOsV53, "cardos-v53", "3BDA18008131FE58C9035A4F5256414B303104"},
    {CardKind::Samos, "samos", "3BB0110081319073F2"},
    {CardKind::Old512, "old-512", "3BBF110081319073C9"},
    {CardKind::Unknown, "unknown", "3B8F8001804F0CA000000306030001000000006A"},
};

const char* accessName(Access a)
{
    switch (a) {
    case Access::Always: return "always";
    case Access::Pin: return "pin";
    case Access::CardCode: return "card-code";
    case Access::Never: return "never";
    }
    return "never";
}

// The match is exact and case-sensitive. The runtime_error passes through both catch clauses of
// profileFromJson and reaches the caller unprefixed.
Access accessFromName(const std::string& s)
{
    if (s == "always") return Access::Always;
    if (s == "pin") return Access::Pin;
    if (s == "card-code") return Access::CardCode;
    if (s == "never") return Access::Never;
    throw std::runtime_error("unknown file access: " + s);
}

// Digest of a followed directly by b, with no length or separator between them. Secret::set and
// Secret::matches must both pass the salt first, or no stored hash would match again.
Bytes sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    Bytes out(32);
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, a.data(), a.size());
    EVP_DigestUpdate(ctx, b.data(), b.size());
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    EVP_MD_CTX_free(ctx);
    return out;
}

json secretToJson(const Secret& s)
{
    json j;
    j["salt"] = toHex(s.salt);
    j["hash"] = toHex(s.hash);
    j["triesLeft"] = s.triesLeft;
    j["maxTries"] = s.maxTries;
    return j;
}

Secret secretFromJson(const json& j)
{
    Secret s;
    // Null stands for a secret that was not set: profileToJson writes it for an unset card code,
    // and profileFromJson passes it when the member is absent.
    if (j.is_null())
        return s;
    s.salt = fromHex(j.value("salt", std::string()));
    s.hash = fromHex(j.value("hash", std::string()));
    // maxTries is read first because triesLeft falls back on it: a secret with only "maxTries": 3
    // loads with 3 tries left.
    s.maxTries = j.value("maxTries", 5);
    s.triesLeft = j.value("triesLeft", s.maxTries);
    return s;
}

std::string swText(std::uint16_t sw)
{
    // High byte first, so 0x6982 becomes the bytes 0x69 and 0x82; swFromText puts them together in
    // the same order.
    const std::uint8_t b[2] = {std::uint8_t(sw >> 8), std::uint8_t(sw)};
    return toHex(b);
}

std::uint16_t swFromText(const std::string& s)
{
    Bytes b = fromHex(s);
    if (b.size() != 2)
        throw std::runtime_error("a status word has two bytes: " + s);
    return std::uint16_t(b[0] << 8 | b[1]);
}

// An absent member and an explicit null both give nullopt; null is what profileToJson writes for
// an unset byte. Text that decodes to another length than one byte throws, naming the member.
std::optional<std::uint8_t> optByte(const json& j, const char* key)
{
    if (!j.contains(key) || j[key].is_null())
        return std::nullopt;
    Bytes b = fromHex(j[key].get<std::string>());
    if (b.size() != 1)
        throw std::runtime_error(std::string("one byte expected for ") + key);
    return b[0];
}

} // namespace

const char* kindName(CardKind kind)
{
    for (const auto& k : kKinds)
        if (k.kind == kind)
            return k.name;
    return "unknown";
}

std::optional<CardKind> kindFromName(std::string_view name)
{
    for (const auto& k : kKinds)
        if (name == k.name)
            return k.kind;
    return std::nullopt;
}

Bytes defaultAtr(CardKind kind)
{
    for (const auto& k : kKinds)
        if (k.kind == kind)
            return fromHex(k.atr);
    return {};
}

// Keeps the salt and the digest but not the block, so the block cannot be read back from the
// profile.
void Secret::set(std::span<const std::uint8_t> block)
{
    salt.assign(16, 0);
    RAND_bytes(salt.data(), int(salt.size()));
    hash = sha256(salt, block);
    // The counter is refilled from maxTries, so a different limit has to be assigned before set is
    // called.
    triesLeft = maxTries;
}

// Compares without touching triesLeft, so counting wrong tries is up to the caller. An unset
// secret matches nothing, not even an empty block.
bool Secret::matches(std::span<const std::uint8_t> block) const
{
    if (!isSet())
        return false;
    Bytes h = sha256(salt, block);
    // The sizes are compared first because CRYPTO_memcmp reads h.size() bytes from both buffers,
    // and a hash loaded from a profile can have another length.
    return h.size() == hash.size() && CRYPTO_memcmp(h.data(), hash.data(), h.size()) == 0;
}

// Returns a pointer into files, or null for an unknown path; the lookup adds no entry. The pointer
// is valid no longer than the entry itself.
FileEntry* CardProfile::file(const std::string& path)
{
    auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
}

const FileEntry* CardProfile::file(const std::string& path) const
{
    auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
}

std::string profileToJson(const CardProfile& p)
{
    json j;
    j["format"] = "zorvak-testbed-card";
    j["version"] = 1;
    j["kind"] = kindName(p.kind);
    j["atr"] = toHex(p.atr);
    j["protocol"] = p.protocol == Protocol::T0 ? "T=0" : "T=1";
    j["pin"] = secretToJson(p.pin);
    j["wrongPinStatus"] = p.wrongPinCounter ? "counter" : "plain";
    j["cardCode"] = p.cardCode.isSet() ? secretToJson(p.cardCode) : json(nullptr);
    j["mse"] = p.mseForm;
    j["platformByte"] = p.platformByte;
    j["versionQueryStatus"] = swText(p.versionQueryStatus);
    // Starting from json::object() makes an empty map print as {} instead of null. JSON member
    // names are strings, so the integer index is written as text and read back with std::stoi.
    json keys = json::object();
    for (const auto& [index, pem] : p.keys)
        keys[std::to_string(index)] = pem;
    j["keys"] = keys;
    json files = json::object();
    for (const auto& [path, f] : p.files)
        files[path] = {{"data", toHex(f.data)}, {"read", accessName(f.read)}, {"update", accessName(f.update)}};
    j["files"] = files;
    json objects = json::object();
    for (const auto& [key, value] : p.dataObjects)
        objects[key] = toHex(value);
    j["dataObjects"] = objects;
    j["userCertificate"] = toHex(p.userCertificate);
    json faults;
    faults["mute"] = p.faults.mute;
    faults["muteAfterAtr"] = p.faults.muteAfterAtr;
    faults["wrongSignature"] = p.faults.wrongSignature;
    faults["stripLeadingZeros"] = p.faults.stripLeadingZeros;
    json rules = json::array();
    for (const auto& r : p.faults.rules) {
        json jr;
        auto byteOrNull = [](const std::optional<std::uint8_t>& b) {
            if (!b)
                return json(nullptr);
            // The copy gives the span a plain byte to point at; toHex then sees a one-byte
            // sequence.
            const std::uint8_t v = *b;
            return json(toHex(std::span<const std::uint8_t>(&v, 1)));
        };
        jr["ins"] = byteOrNull(r.ins);
        jr["p1"] = byteOrNull(r.p1);
        jr["p2"] = byteOrNull(r.p2);
        jr["sw"] = swText(r.sw);
        jr["times"] = r.times;
        rules.push_back(jr);
    }
    faults["rules"] = rules;
    j["faults"] = faults;
    return j.dump(2);
}

// The format marker is required, while most other members may be absent and then take the defaults
// given here. A kind that is present but not in the table is an error.
CardProfile profileFromJson(const std::string& text)
{
    try {
        json j = json::parse(text);
        if (j.value("format", std::string()) != "zorvak-testbed-card")
            throw std::runtime_error("not a card profile");
        CardProfile p;
        auto kind = kindFromName(j.value("kind", std::string("unknown")));
        if (!kind)
            throw std::runtime_error("unknown card kind");
        p.kind = *kind;
        // The kind has to be settled before this line, since a missing "atr" is filled from it:
        // "samos" alone yields 3BB0110081319073F2.
        p.atr = j.contains("atr") ? fromHex(j["atr"].get<std::string>()) : defaultAtr(p.kind);
        p.protocol = j.value("protocol", std::string("T=1")) == "T=0" ? Protocol::T0 : Protocol::T1;
        p.pin = secretFromJson(j.value("pin", json(nullptr)));
        p.wrongPinCounter = j.value("wrongPinStatus", std::string("counter")) != "plain";
        p.cardCode = secretFromJson(j.value("cardCode", json(nullptr)));
        p.mseForm = j.value("mse", std::string("41"));
        p.platformByte = j.value("platformByte", 3);
        p.versionQueryStatus = swFromText(j.value("versionQueryStatus", std::string("6982")));
        if (j.contains("keys"))
            for (auto& [index, pem] : j["keys"].items())
                p.keys[std::stoi(index)] = pem.get<std::string>();
        if (j.contains("files"))
            for (auto& [path, f] : j["files"].items()) {
                // An entry that gives only "data" ends up with read access "always" and update
                // access "pin".
                FileEntry e;
                e.data = fromHex(f.value("data", std::string()));
                e.read = accessFromName(f.value("read", std::string("always")));
                e.update = accessFromName(f.value("update", std::string("pin")));
                p.files[path] = std::move(e);
            }
        if (j.contains("dataObjects"))
            for (auto& [key, value] : j["dataObjects"].items())
                p.dataObjects[key] = fromHex(value.get<std::string>());
        p.userCertificate = fromHex(j.value("userCertificate", std::string()));
        if (j.contains("faults")) {
            const json& f = j["faults"];
            p.faults.mute = f.value("mute", false);
            p.faults.muteAfterAtr = f.value("muteAfterAtr", false);
            p.faults.wrongSignature = f.value("wrongSignature", false);
            p.faults.stripLeadingZeros = f.value("stripLeadingZeros", false);
            if (f.contains("rules"))
                for (const auto& jr : f["rules"]) {
                    FaultRule r;
                    r.ins = optByte(jr, "ins");
                    r.p1 = optByte(jr, "p1");
                    r.p2 = optByte(jr, "p2");
                    r.sw = swFromText(jr.value("sw", std::string("6F00")));
                    r.times = jr.value("times", -1);
                    p.faults.rules.push_back(r);
                }
        }
        return p;
    } catch (const json::exception& e) {
        // JSON errors and the std::invalid_argument that std::stoi raises for a non-numeric key
        // index become runtime_error, so callers see one type for them.
        throw std::runtime_error(std::string("card profile: ") + e.what());
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(std::string("card profile: ") + e.what());
    }
}

// Writes a temporary file beside the target and renames it over the target. Being in the same
// directory keeps the rename within one file system, where it replaces the old profile in one
// step, so a reader finds either the old or the new one.
void saveProfile(const CardProfile& profile, const std::filesystem::path& path)
{
    const std::string text = profileToJson(profile);
    std::filesystem::path tmp = path;
    // With process 4711, card.json is written as card.json.tmp4711. The number separates
    // processes, not threads of one process saving the same path.
    tmp += ".tmp" + std::to_string(::getpid());
    // The text contains the card's keys, hence owner-only access; the rename carries this mode
    // over to the target.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot write card profile " + tmp.string());
    // write may take fewer bytes than asked. If 4096 of 10000 go out first, the next round starts
    // at offset 4096 and asks for 5904.
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("cannot write card profile " + tmp.string());
        }
        done += std::size_t(n);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot replace card profile " + path.string());
    }
}

CardProfile loadProfile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read card profile " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return profileFromJson(ss.str());
}

} // namespace testbed::card
