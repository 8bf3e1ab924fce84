#pragma once

// A reader for the small XML documents of the S3 protocol (listings, the
// upload id of a new multipart upload, error replies) and the escaping for
// the one document the client writes.
//
// Why a reader of our own rather than a library: the replies are flat and
// only a handful of element names matter, and no XML library is among the
// project's dependencies. This one is bounded and never recursive: the
// caller caps the document's size, the open elements live in a vector with
// a depth limit, a DOCTYPE (and with it every entity definition) is
// refused, and only the five predefined and the numeric character
// references are decoded, so no document can make it expand or nest without
// bound.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tb::offsite {

// Open elements at most; deeper documents are refused.
inline constexpr std::size_t kXmlMaxDepth = 16;

// Reads doc and calls onElement for every element as it closes, with its
// path (the names from the root down, joined by "/", namespace prefixes
// dropped: "ListBucketResult/Contents/Key") and its own text (the character
// data directly inside it, CDATA sections included, references decoded;
// the text of child elements is not part of it). Returns the name of the
// root element. A malformed document fails with "ongeldig XML: <why>"; the
// calls made before the fault have happened.
Result<std::string> ScanXml(
    std::string_view doc,
    const std::function<void(std::string_view path, std::string_view text)>& onElement);

// The text escaped for element content: & < > " and ' as references.
std::string XmlEscape(std::string_view s);

}  // namespace tb::offsite
