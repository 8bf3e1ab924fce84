#include "offsite/sigv4.h"

#include <gtest/gtest.h>

namespace tb::offsite {
namespace {

// The published example of a signed GET with a range: every intermediate
// text and the signature as published.
TEST(SigV4, PublishedExample) {
  SignInput in;
  in.method = "GET";
  in.path = "/test.txt";
  in.query = "";
  in.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                {"Range", "bytes=0-9"},
                {"x-amz-content-sha256", std::string(kEmptySha256)},
                {"x-amz-date", "20130524T000000Z"}};
  in.payloadHash = std::string(kEmptySha256);
  in.amzDate = "20130524T000000Z";
  in.region = "us-east-1";
  in.accessKey = "AKIAIOSFODNN7EXAMPLE";
  in.secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  SignOutput out = Sign(in);
  EXPECT_EQ(out.canonicalRequest,
            "GET\n/test.txt\n\n"
            "host:examplebucket.s3.amazonaws.com\n"
            "range:bytes=0-9\n"
            "x-amz-content-sha256:"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
            "x-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(out.stringToSign,
            "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
            "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
  EXPECT_EQ(out.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(out.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
            "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  // Header values are trimmed and inner runs of blanks folded before signing.
  in.headers[1].second = "  bytes=0-9 ";
  EXPECT_EQ(Sign(in).signature, out.signature);
}

TEST(SigV4, CanonicalQuery) {
  struct Case {
    QueryParams params;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      // A parameter without a value keeps its "=".
      {{{"uploads", ""}}, "uploads="},
      {{{"prefix", "instance-a/"}, {"uploads", ""}}, "prefix=instance-a%2F&uploads="},
      // Sorted by name in byte order: upper case before lower case.
      {{{"prefix", "a b"}, {"list-type", "2"}, {"continuation-token", "t"}},
       "continuation-token=t&list-type=2&prefix=a%20b"},
      {{{"uploadId", "x+y/z="}, {"partNumber", "10"}}, "partNumber=10&uploadId=x%2By%2Fz%3D"},
      {{{"a", "1"}, {"B", "2"}}, "B=2&a=1"},
      // The same name twice: by value.
      {{{"b", "2"}, {"b", "1"}, {"a", ""}}, "a=&b=1&b=2"},
      // Unreserved signs stay, everything else is encoded with upper-case
      // digits, bytes of UTF-8 one by one.
      {{{"k", "-_.~!*'()é"}}, "k=-_.~%21%2A%27%28%29%C3%A9"},
      // Sorted after encoding: "%" (0x25) sorts before letters.
      {{{"a", "z"}, {"a", " "}}, "a=%20&a=z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CanonicalQuery(c.params), c.want);
  }
}

TEST(SigV4, UriEncodeOfKeys) {
  EXPECT_EQ(UriEncode("instance-a/tessik-20260101-000000.tar.gz", true),
            "instance-a/tessik-20260101-000000.tar.gz");
  EXPECT_EQ(UriEncode("a b/c+d%", true), "a%20b/c%2Bd%25");
  EXPECT_EQ(UriEncode("a b/c", false), "a%20b%2Fc");
}

}  // namespace
}  // namespace tb::offsite
