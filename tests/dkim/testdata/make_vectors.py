"""Makes the known-good DKIM vectors of tests/dkim once: two fresh keys
(RSA 2048 and Ed25519, PEM, made by openssl) and a few messages signed by
Debian's python3-dkim with c=relaxed/relaxed, each checked right away by
python3-dkim's own verifier. Not run by the tests; run it again only to
replace the vectors. The rfc8463.* files are RFC 8463's Appendix A example
(its message, both signatures, both keys and their records), checked the
same way before they were stored.

    cd tests/dkim/testdata && /usr/bin/python3 make_vectors.py

With message names as arguments, only those are signed again, with the keys
already there (the other vectors stay as they are):

    cd tests/dkim/testdata && /usr/bin/python3 make_vectors.py barecr barelf
"""
import base64
import subprocess
import sys

import dkim

DOMAIN = b"vectors.test"
HEADERS = [b"From", b"To", b"Cc", b"Subject", b"Date", b"Message-ID", b"MIME-Version",
           b"Content-Type", b"Content-Transfer-Encoding", b"From"]

# name -> message bytes (CR LF line ends except where the case is about them)
MESSAGES = {
    # Folded fields, tabs and runs of blanks, names in odd case, a field
    # given twice (signed bottom-up).
    "folded": (b"Received: from a.test by b.test; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
               b"FROM:  Alice \t Example   <alice@vectors.test>  \r\n"
               b"To: bob@far.test,\r\n\tcarol@far.test,\r\n  dave@far.test\r\n"
               b"Subject: A subject\r\n folded\tover  \r\n\t three lines\r\n"
               b"Cc: one@far.test\r\n"
               b"Cc: two@far.test\r\n"
               b"Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
               b"Message-ID: <folded@vectors.test>\r\n"
               b"\r\n"
               b"A body line with  two  blanks and a tab\tinside.\r\n"
               b"Trailing blanks here   \t\r\n"),
    # Empty and blank lines at the end of the body are not signed.
    "trailing": (b"From: alice@vectors.test\r\n"
                 b"To: bob@far.test\r\n"
                 b"Subject: trailing lines\r\n"
                 b"\r\n"
                 b"text\r\n"
                 b"\r\n"
                 b"  \r\n"
                 b"\t\r\n"
                 b"\r\n"),
    # 8-bit text in a header and in the body, signed as bytes.
    "8bit": ("From: Jörg <joerg@vectors.test>\r\n"
             "To: bob@far.test\r\n"
             "Subject: Grüße aus Köln\r\n"
             "MIME-Version: 1.0\r\n"
             "Content-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: 8bit\r\n"
             "\r\n"
             "Schöne Grüße,  Jörg\r\n"
             "日本語のテキスト\r\n").encode("utf-8"),
    # The last body line has no line end: relaxed adds one. (No blanks at
    # its end: python3-dkim keeps one there, although the line arrives with
    # the end the sender adds and the receiver then drops them.)
    "nofinalcrlf": (b"From: alice@vectors.test\r\n"
                    b"To: bob@far.test\r\n"
                    b"Subject: no final line end\r\n"
                    b"\r\n"
                    b"first  line\r\n"
                    b"last line\twithout an end"),
    # A bare CR is data, in a header field and in the body: unfolding
    # removes only line ends, so "a\rb" is signed as it stands.
    "barecr": (b"From: alice@vectors.test\r\n"
               b"To: bob@far.test\r\n"
               b"Subject: a\rb  c\r\n \r d\r\n"
               b"\r\n"
               b"body\rline  \r\n"
               b" \r\r\n"
               b"x \r\n"),
    # A bare LF ends a line, as a receiving server takes it: a fold in a
    # field, and line ends (with blanks before them) in the body.
    "barelf": (b"From: alice@vectors.test\r\n"
               b"To: bob@far.test\r\n"
               b"Subject: one\n two  \r\n"
               b"\r\n"
               b"body  \nline\n\nlast \r\n"),
    # No body at all.
    "nobody": (b"From: alice@vectors.test\r\n"
               b"To: bob@far.test\r\n"
               b"Subject: headers only\r\n"
               b"\r\n"),
}


def openssl(*args):
    return subprocess.run(["openssl"] + list(args), check=True, capture_output=True).stdout


def main(only):
    if not only:
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", "rsa.key")
        openssl("genpkey", "-algorithm", "ED25519", "-out", "ed25519.key")
    rsa_pem = open("rsa.key", "rb").read()
    # python3-dkim takes the Ed25519 seed raw: the last 32 bytes of the DER.
    ed_seed = base64.b64encode(openssl("pkey", "-in", "ed25519.key", "-outform", "DER")[-32:])
    rsa_pub = base64.b64encode(openssl("pkey", "-in", "rsa.key", "-pubout", "-outform", "DER"))
    ed_pub = base64.b64encode(openssl("pkey", "-in", "ed25519.key", "-pubout",
                                      "-outform", "DER")[-32:])
    records = {b"rsa._domainkey.vectors.test.": b"v=DKIM1; k=rsa; p=" + rsa_pub,
               b"ed._domainkey.vectors.test.": b"v=DKIM1; k=ed25519; p=" + ed_pub}
    if not only:
        with open("vectors.dns", "wb") as f:
            for name, value in records.items():
                f.write(name + b" " + value + b"\n")

    def dnsfunc(name, timeout=5):
        return records.get(name)

    for name, msg in MESSAGES.items():
        if only and name not in only:
            continue
        for selector, alg, key in ((b"rsa", b"rsa-sha256", rsa_pem),
                                   (b"ed", b"ed25519-sha256", ed_seed)):
            sig = dkim.sign(msg, selector, DOMAIN, key, canonicalize=(b"relaxed", b"relaxed"),
                            signature_algorithm=alg, include_headers=HEADERS)
            signed = sig + msg
            assert dkim.verify(signed, dnsfunc=dnsfunc), (name, alg)
            with open("%s.%s.eml" % (name, selector.decode()), "wb") as f:
                f.write(signed)


if __name__ == "__main__":
    main(sys.argv[1:])
