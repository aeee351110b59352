#include "core/config_builtin_lists.h"

#include <strings.h>

#include <cstddef>
#include <span>

namespace fm {

namespace {

// Each list is kept as one row per line so a reviewer can read (and diff) the data as it
// will appear in the operator's conf/ file. The rows are joined with CR LF only when a
// list is asked for, which happens once per list at most.

// Content-filter rules for the low and high anti-spam levels; the number after the colon
// is the score a match adds.
constexpr const char* kLowRules[] = {
    "{$fn_httplink}:5",
    "{$fn_attnullbody:*.jpg,*.gif,*.pdf,*.png}:5",
    "{$fn_badcrlf}:5",
    "{$fn_badheader}:5",
};

constexpr const char* kHighRules[] = {
    "{$fn_httplink}:5",
    "{$fn_attnullbody:*.jpg,*.gif,*.pdf,*.png}:5",
    "{$fn_badcrlf}:5",
    "{$fn_nomime}:5",
    "{$fn_bcc}:5",
    "{$fn_emaillink}:5",
    "{$fn_badheader}:5",
};

// Sender domains whose mail skips the anti-spam scoring. The first row stands for the
// server's own domains, so local users are trusted without the operator listing them.
// The rest are large providers and companies: false positives on their mail cost far
// more than the spam that gets through from them.
constexpr const char* kTrustedDomains[] = {
    "{$sender_domain}",
    "gmail.com",
    "googlemail.com",
    "google.com",
    "youtube.com",
    "yahoo.com",
    "yahoo.co.uk",
    "yahoo.co.jp",
    "yahoo.fr",
    "yahoo.de",
    "ymail.com",
    "rocketmail.com",
    "aol.com",
    "aim.com",
    "outlook.com",
    "hotmail.com",
    "hotmail.co.uk",
    "hotmail.fr",
    "live.com",
    "msn.com",
    "microsoft.com",
    "office.com",
    "office365.com",
    "skype.com",
    "linkedin.com",
    "github.com",
    "icloud.com",
    "me.com",
    "mac.com",
    "apple.com",
    "amazon.com",
    "amazon.co.uk",
    "amazon.de",
    "amazon.fr",
    "amazon.co.jp",
    "amazon.ca",
    "amazonses.com",
    "paypal.com",
    "paypal.de",
    "ebay.com",
    "ebay.co.uk",
    "ebay.de",
    "facebook.com",
    "facebookmail.com",
    "instagram.com",
    "whatsapp.com",
    "twitter.com",
    "x.com",
    "pinterest.com",
    "reddit.com",
    "tiktok.com",
    "snapchat.com",
    "tumblr.com",
    "quora.com",
    "netflix.com",
    "spotify.com",
    "adobe.com",
    "dropbox.com",
    "zoom.us",
    "slack.com",
    "salesforce.com",
    "oracle.com",
    "ibm.com",
    "intel.com",
    "cisco.com",
    "hp.com",
    "dell.com",
    "lenovo.com",
    "samsung.com",
    "sony.com",
    "nvidia.com",
    "sap.com",
    "vmware.com",
    "mailchimp.com",
    "sendgrid.net",
    "zoho.com",
    "protonmail.com",
    "proton.me",
    "fastmail.com",
    "gmx.de",
    "gmx.net",
    "gmx.com",
    "web.de",
    "t-online.de",
    "freenet.de",
    "posteo.de",
    "mail.de",
    "orange.fr",
    "free.fr",
    "laposte.net",
    "sfr.fr",
    "wanadoo.fr",
    "libero.it",
    "virgilio.it",
    "tiscali.it",
    "alice.it",
    "mail.ru",
    "bk.ru",
    "inbox.ru",
    "list.ru",
    "yandex.ru",
    "yandex.com",
    "rambler.ru",
    "ukr.net",
    "seznam.cz",
    "wp.pl",
    "onet.pl",
    "interia.pl",
    "o2.pl",
    "telenet.be",
    "skynet.be",
    "ziggo.nl",
    "kpnmail.nl",
    "xs4all.nl",
    "bluewin.ch",
    "btinternet.com",
    "sky.com",
    "virginmedia.com",
    "talktalk.net",
    "comcast.net",
    "verizon.net",
    "att.net",
    "sbcglobal.net",
    "bellsouth.net",
    "cox.net",
    "charter.net",
    "earthlink.net",
    "shaw.ca",
    "rogers.com",
    "sympatico.ca",
    "bigpond.com",
    "optusnet.com.au",
    "xtra.co.nz",
    "qq.com",
    "foxmail.com",
    "163.com",
    "126.com",
    "yeah.net",
    "sina.com",
    "sohu.com",
    "aliyun.com",
    "alibaba.com",
    "alipay.com",
    "taobao.com",
    "naver.com",
    "daum.net",
    "hanmail.net",
    "kakao.com",
    "nate.com",
    "rediffmail.com",
    "uol.com.br",
    "bol.com.br",
    "terra.com.br",
    "ig.com.br",
    "chase.com",
    "bankofamerica.com",
    "wellsfargo.com",
    "citi.com",
    "citibank.com",
    "capitalone.com",
    "americanexpress.com",
    "discover.com",
    "usbank.com",
    "hsbc.com",
    "barclays.co.uk",
    "lloydsbank.co.uk",
    "natwest.com",
    "santander.com",
    "deutsche-bank.de",
    "ing.com",
    "bnpparibas.com",
    "ubs.com",
    "visa.com",
    "mastercard.com",
    "stripe.com",
    "intuit.com",
    "fedex.com",
    "ups.com",
    "usps.com",
    "dhl.com",
    "delta.com",
    "united.com",
    "aa.com",
    "southwest.com",
    "britishairways.com",
    "lufthansa.com",
    "airfrance.com",
    "klm.com",
    "emirates.com",
    "qantas.com",
    "booking.com",
    "expedia.com",
    "airbnb.com",
    "uber.com",
    "lyft.com",
    "walmart.com",
    "target.com",
    "bestbuy.com",
    "costco.com",
    "homedepot.com",
    "lowes.com",
    "macys.com",
    "ikea.com",
    "zalando.de",
    "otto.de",
    "aliexpress.com",
    "etsy.com",
    "shopify.com",
    "wayfair.com",
    "nike.com",
    "verizonwireless.com",
    "t-mobile.com",
    "vodafone.com",
    "telekom.de",
    "orange.com",
};

// Large senders that always sign their mail; an unsigned message claiming one of these
// domains is almost certainly forged.
constexpr const char* kDkimDomains[] = {
    "gmail.com",
    "googlemail.com",
    "yahoo.com",
    "outlook.com",
    "hotmail.com",
    "microsoft.com",
    "apple.com",
    "paypal.com",
    "ebay.com",
    "amazon.com",
    "facebook.com",
    "linkedin.com",
};

// Public IP blocklists queried for the connecting address.
constexpr const char* kRblServers[] = {
    "zen.spamhaus.org",
    "bl.spamcop.net",
    "b.barracudacentral.org",
    "dnsbl.sorbs.net",
};

// Public URI blocklists queried for the domains of links in the body.
constexpr const char* kSurblServers[] = {
    "multi.surbl.org",
    "multi.uribl.com",
};

// Addresses never checked against the blocklists: loopback and the usual private
// ranges, then the big providers' outbound servers, which blocklists occasionally list
// and whose mail we would rather score on content than refuse outright. The rows are the
// shipped defaults an operator compares against; current ranges go into conf/.
constexpr const char* kTrustedIps[] = {
    "127.0.*",
    "192.168.*",
    "10.1.*",
    "172.16.*",
    "::1",
    "// Gmail",
    "216.239.32.0/19",
    "64.233.160.0/19",
    "66.249.80.0/20",
    "72.14.192.0/18",
    "209.85.128.0/17",
    "66.102.0.0/20",
    "74.125.0.0/16",
    "64.18.0.0/20",
    "207.126.144.0/20",
    "173.194.0.0/16",
    "// Hotmail",
    "209.240.192.0/19",
    "65.52.0.0/14",
    "131.107.0.0/16",
    "157.54.0.0/15",
    "157.56.0.0/14",
    "157.60.0.0/16",
    "167.220.0.0/16",
    "204.79.135.0/24",
    "204.79.188.0/24",
    "204.79.252.0/24",
    "207.46.0.0/16",
    "199.2.137.0/24",
    "199.103.90.0/23",
    "204.182.144.0/24",
    "204.255.244.0/23",
    "206.138.168.0/21",
    "64.4.0.0/18",
    "65.54.128.0/17",
    "207.68.128.0/18",
    "207.68.192.0/20",
    "207.82.250.0/23",
    "207.82.252.0/23",
    "209.1.112.0/23",
    "209.185.128.0/23",
    "209.185.130.0/23",
    "209.185.240.0/22",
    "216.32.180.0/22",
    "216.32.240.0/22",
    "216.33.148.0/22",
    "216.33.151.0/24",
    "216.33.236.0/22",
    "216.33.240.0/22",
    "216.200.206.0/24",
    "204.95.96.0/20",
    "65.59.232.0/23",
    "65.59.234.0/24",
    "209.1.15.0/24",
    "64.41.193.0/24",
    "216.34.51.0/24",
};

// Only local tools may use the remote-control connection until the operator says
// otherwise.
constexpr const char* kRemoteControlIps[] = {
    "127.0.0.1",
    "::1",
};

// Default cap on messages sent over one outgoing connection, for any destination.
constexpr const char* kMaxCountPerConn[] = {
    "*:18",
};

struct BuiltinList {
  std::string_view key;
  std::span<const char* const> rows;
};

constexpr BuiltinList kLists[] = {
    {"_avs_lowrules", kLowRules},
    {"_avs_highrules", kHighRules},
    {"_avs_trusteddomain", kTrustedDomains},
    {"_avs_dkim_domain", kDkimDomains},
    {"_rbls_servers", kRblServers},
    {"_surbl_servers", kSurblServers},
    {"_rbls_trustedip", kTrustedIps},
    {"_rocd_connect_ipaddress", kRemoteControlIps},
    {"_smtpsend_advmaxcountperconn", kMaxCountPerConn},
};

bool KeyEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string BuiltinListDefault(std::string_view key) {
  for (const auto& list : kLists) {
    if (!KeyEquals(list.key, key)) continue;
    std::string text;
    for (const char* row : list.rows) {
      text += row;
      text += "\r\n";
    }
    return text;
  }
  return {};
}

}  // namespace fm
