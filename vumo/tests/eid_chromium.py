#!/usr/bin/env python3
"""The eID operations from Debian's Chromium: a test extension (the fixed key of the round-trip
benchmark, so the same id) asks the browser host for the card holder's identity, address,
files and certificates of an eID-like SoftHSM2 token made by zorvak-eidtoken, and the answers
are compared with what the tool put on the token.

With --sign BIN (a build's bin folder, where the challenge signing is built), the host also
signs an e-signing challenge of a test server on the token: the test server's CA is trusted on
the machine, the providers are registered and a private card world runs (the server check goes
through the maker's provider); the signature must verify with the token's "Signature"
certificate, and an authentication challenge with SHA-384 on a P-256 token must be refused.

Exit code 0 when every answer is right, 1 otherwise, 77 when Chromium is not installed.
"""
import argparse
import base64
import os
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no cache files in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench"))
from chromium_round_trip import CHROMIUM_DIR, run_extension  # noqa: E402

HOST = "com.zorvak.vumo"


def pem(der_path):
    der = open(der_path, "rb").read()
    text = base64.b64encode(der).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n"


def b64(path):
    return base64.b64encode(open(path, "rb").read()).decode()


def ask_through_chromium(work, vumo, requests, env, timeout):
    return run_extension(work, "/usr/bin/chromium", {HOST: vumo}, os.path.join(HERE, "chromium_eid"),
                         {"host": HOST, "requests": requests}, env, timeout)


def challenge_signing(args, work, env):
    """The e-signing and EC authentication challenges through Chromium; True when both answered right."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import padding

    binary = lambda name: os.path.join(args.sign, name)  # noqa: E731
    lib = args.sign  # the shared libraries lie beside the programs
    world = subprocess.run([binary("testbed_world"), "up"], env=env, check=True, capture_output=True, text=True)
    for line in world.stdout.splitlines():
        if line.startswith("export ") and "=" in line:
            name, value = line[len("export "):].split("=", 1)
            env[name] = value.strip("'\"")
    try:
        for library in ("libzorsoftcsp.so", "libzorvak_sc_csp1.so"):
            subprocess.run([binary("zregsvr"), "/s", os.path.join(lib, library)], env=env, check=True)
        pki = os.path.join(work, "pki")
        subprocess.run([binary("zorvak-testpki"), "--out", pki, "--no-cards", "--no-4096"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([binary("zcertutil"), "-addstore", "ROOT", os.path.join(pki, "ca", "card-ca-2048.der")],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        server_der = open(os.path.join(pki, "card-ca-2048", "signers", "payment-server.der"), "rb").read()
        server_key = serialization.load_pem_private_key(
            open(os.path.join(pki, "card-ca-2048", "signers", "payment-server.key.pem"), "rb").read(), None)

        def server_signature(content, algorithm):
            return server_key.sign(bytes(content), padding.PKCS1v15(), algorithm)[::-1]

        def u32(n):
            return n.to_bytes(4, "little")

        document = b"the document to sign"
        digest = hashes.Hash(hashes.SHA256())
        digest.update(document)
        tbs = digest.finalize()
        content = (b"eIdSig_e-signing" + u32(256) + b"SHA-256\0" + u32(len(tbs)) + tbs + u32(len(server_der)) +
                   server_der + b"\x33" * 16)
        signature = server_signature(content, hashes.SHA256())
        esign = content + b"SHA-256\0" + u32(len(signature)) + signature

        content = (b"Zorvak_e-authent" + u32(256) + bytes(range(20)) + u32(len(server_der)) + server_der +
                   b"https://bank.example\0" + b"\x11" * 32 + b"\x22" * 16)
        signature = server_signature(content, hashes.SHA384())
        authenticate = content + b"SHA-384\0" + u32(len(signature)) + signature

        def request(challenge, tab):
            return {"method": "signChallengeWithBeidCard",
                    "parameters": {"challenge": base64.b64encode(challenge).decode()}, "vumoTabId": tab}

        good = True
        reply = ask_through_chromium(work, os.path.abspath(args.vumo), [request(esign, "1")], env,
                                     args.timeout)[0]["reply"] or {}
        certificate = x509.load_der_x509_certificate(open(os.path.join(work, "token", "signature.der"), "rb").read())
        try:
            certificate.public_key().verify(base64.b64decode(reply["response"]), document, padding.PKCS1v15(),
                                            hashes.SHA256())
            print("signChallengeWithBeidCard: the e-signing signature verifies with the token's certificate")
        except Exception as e:  # noqa: BLE001
            print("signChallengeWithBeidCard (e-signing): %s (%s)" % (reply, e))
            good = False

        ec = os.path.join(work, "token-ec")
        subprocess.run([args.eidtoken, "--dir", ec, "--kind", "ec"], env=env, check=True, stdout=subprocess.DEVNULL)
        ec_env = dict(env, SOFTHSM2_CONF=os.path.join(ec, "softhsm2.conf"))
        reply = ask_through_chromium(work, os.path.abspath(args.vumo), [request(authenticate, "2")], ec_env,
                                     args.timeout)[0]["reply"]
        if reply != {"error_code": -1}:  # "Unknown mechanism" (-110) as the table of reply codes gives it
            print("signChallengeWithBeidCard (EC, SHA-384): %s" % reply)
            good = False
        else:
            print("signChallengeWithBeidCard: a P-256 token refuses SHA-384 authentication")
        return good
    finally:
        subprocess.run([binary("testbed_world"), "down"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vumo", required=True)
    parser.add_argument("--eidtoken", required=True)
    parser.add_argument("--zreg", required=True)
    parser.add_argument("--softhsm", default="/usr/lib/softhsm/libsofthsm2.so")
    parser.add_argument("--timeout", type=int, default=90)
    parser.add_argument("--sign", help="bin folder of a build with the challenge signing")
    args = parser.parse_args()
    if not os.path.exists(os.path.join(CHROMIUM_DIR, "chromium")):
        print("Debian's chromium is not installed: skipped")
        return 77

    with tempfile.TemporaryDirectory(prefix="vumo-eid-chromium-") as work:
        token = os.path.join(work, "token")
        env = dict(os.environ)
        for name in ("ZORVAK_IMAGE_NAMES",):
            env.pop(name, None)
        env["ASAN_OPTIONS"] = "detect_leaks=0"  # SoftHSM2 is not ours
        subprocess.run([args.eidtoken, "--dir", token, "--optional-fields"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        env["SOFTHSM2_CONF"] = os.path.join(token, "softhsm2.conf")
        env["ZORVAK_MACHINE_ROOT"] = os.path.join(work, "machine")  # production
        os.makedirs(env["ZORVAK_MACHINE_ROOT"])
        subprocess.run([args.zreg, "add", "HKLM\\Software\\Zorvak\\KRN", "/v", "EidPkcs11Module", "/t", "REG_SZ",
                        "/d", args.softhsm, "/f"], env=env, check=True, stdout=subprocess.DEVNULL)

        def ok(response):
            return {"error_code": 0, "response": response}

        cases = [
            ({"method": "getBeidCardOwnerAddress"},
             ok({"street_and_number": "Rue de la Loi 16", "zip_code": "1000", "municipality": "Bruxelles"})),
            ({"method": "getBeidCardAuthenticationCertificate"}, ok(b64(os.path.join(token, "authentication.der")))),
            ({"method": "getBeidCardSignatureCertificateChain"},
             ok(pem(os.path.join(token, "signature.der")) + pem(os.path.join(token, "ca.der")))),
            ({"method": "getBeidCardCertificates"},
             ok({"authentication": b64(os.path.join(token, "authentication.der")),
                 "signature": b64(os.path.join(token, "signature.der")),
                 "ca": b64(os.path.join(token, "ca.der"))})),
        ]
        requests = [c[0] for c in cases] + [{"method": "getBeidCardOwnerId"}, {"method": "getBeidCardFiles"}]
        replies = ask_through_chromium(work, os.path.abspath(args.vumo), requests, env, args.timeout)

        good = True
        for (request, expected), got in zip(cases, replies):
            if got["reply"] != expected:
                print("%s: %s (%s)" % (request["method"], got["reply"], got["error"]))
                good = False
        identity = replies[len(cases)]["reply"] or {}
        if identity.get("error_code") != 0 or identity["response"].get("national_number") != "85073003328" \
                or len(identity["response"]) != 18:
            print("getBeidCardOwnerId: %s" % identity)
            good = False
        files = replies[len(cases) + 1]["reply"] or {}
        if files.get("error_code") != 0 or files["response"].get("id") != b64(os.path.join(token, "identity.bin")) \
                or files["response"].get("rrn_certificate") != pem(os.path.join(token, "rrn.der")):
            print("getBeidCardFiles: %s" % files)
            good = False
        print("%d eID operations answered from Chromium%s" % (len(requests), "" if good else " (wrong answers above)"))
        if args.sign:
            good = challenge_signing(args, work, env) and good
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
