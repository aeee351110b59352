#pragma once
// DKIM signatures (RFC 6376) on mail the server sends out, so that receivers can check
// the message really comes from the domain in its From line and was not changed on the
// way. Signing is per domain and optional: a domain signs once its administrator drops a
// key file for it into the "domainkeys" folder.
//
// The key file is <program folder>/domainkeys/<domain>.domainkey.txt, the domain in
// lower case. Only its first 10240 bytes are read, as "name: value" lines with mail
// header rules (names in any case, a line starting with a blank or tab continues the one
// above):
//   dk_s         the selector, written as "s="
//   dk_d         the domain written as "d="; without it, the signing domain itself
//   PFXPath      a PKCS#12 file holding the private key ...
//   PFXPassword  ... and its password (also the pass phrase of an encrypted PEM key)
//   Thumbprint   used when there is no PFXPath. Where the server was designed, it named
//                a certificate in the system's certificate store; this platform has no
//                such store, so here it is the path of a PEM private key file instead.
//   KeyLocation  where that store was; accepted and ignored here
//   DKIM         "no" (its first two characters, in any case) turns signing off
//   RSAType      a number: above 0, empty or absent signs with rsa-sha256, any other
//                value with rsa-sha1 (for receivers that know nothing newer)
//   Algorithm    "simple" signs with simple/simple canonicalisation, anything else with
//                relaxed/relaxed (which survives the re-folding and re-spacing many
//                relays do)
// Relative key paths are taken from the program folder.
//
// Every call reads the key file and the key afresh: a key replaced by the administrator
// is used from the next message on.

#include <string>
#include <string_view>

namespace fm {

class CEventLog;

// Signs the message whose header (as it will be transmitted, with every rewrite done,
// up to and including the empty line that ends it) is `header_block` and whose body is
// the file `body_fd` from `body_offset` to its end, exactly as stored (never
// dot-stuffed). Returns the complete "DKIM-Signature: ..." field with its final CR LF,
// for the transmitter to put in front of the header; "" means send the message unsigned:
// it is signed already (DKIM-Signature or DomainKey-Signature), its Sender (or, without
// one, From) has no domain, the domain has no readable key file or has signing turned
// off, or the key or the signature failed. The last two are reported to `log` (when not
// null) as system errors.
std::string SignDkim(const std::string& program_folder, std::string_view header_block, int body_fd,
                     long long body_offset, CEventLog* log);

}  // namespace fm
