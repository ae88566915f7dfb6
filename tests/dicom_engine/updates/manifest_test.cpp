// The service address rule, release versions and the verification of signed update documents.
#include <gtest/gtest.h>

#include "dicom_engine/updates/updates.h"
#include "signing.h"

namespace qv::updates {
namespace {

using testing::base64;
using testing::release_body;
using testing::SigningKey;

TEST(ServerUrl, EnvironmentValueWithEveryTrailingSlashRemoved) {
    // No value at all selects the built-in address. An empty value is a different case, tested
    // below, and does not fall back to it.
    EXPECT_EQ(server_url_from(std::nullopt), BUILT_IN_SERVER_URL);
    EXPECT_EQ(server_url_from("https://svc.example/base///"), "https://svc.example/base");
    EXPECT_EQ(server_url_from("http://127.0.0.1:9"), "http://127.0.0.1:9");
    // Set but empty: used as it is, so every request address is a bare path.
    EXPECT_EQ(server_url_from(""), "");
    // A value of slashes alone is stripped down to nothing and stays empty; it does not bring the
    // built-in address back.
    EXPECT_EQ(server_url_from("///"), "");
    // The built-in address keeps the same form as a stripped one, so a path beginning with a slash
    // can be appended to either without doubling it.
    EXPECT_FALSE(std::string(BUILT_IN_SERVER_URL).ends_with("/"));
}

TEST(PublicKey, IsStandardBase64OfA32ByteKey) {
    const std::string key = PUBLIC_KEY;
    // 32 bytes are ten groups of 3 with 2 bytes over: 40 characters, then 3 more and one padding
    // sign, 44 in all.
    ASSERT_EQ(key.size(), 44u);
    // With 44 characters, a second padding sign would mean a key of only 31 bytes.
    EXPECT_TRUE(key.ends_with("=") && !key.ends_with("=="));
    // A document signed with any other key is refused under the built-in one.
    SigningKey other;
    // Without a key argument verify_manifest checks against PUBLIC_KEY. The tests below pass the
    // public half of their own key, since they cannot sign for the built-in one.
    EXPECT_THROW(verify_manifest(other.document(release_body())), Refused);
}

TEST(Version, ThreeGroupsOfOneToSixDigits) {
    struct Case {
        std::string text;
        // Empty means that the text must be refused.
        std::optional<std::array<long, 3>> numbers;
    };
    // Leading zeros count toward the six digits but not toward the value: 000001 passes as 1,
    // while the seven digits of 1234567 are too many. The whole text has to match, so a trailing
    // space or newline is refused as well.
    const Case cases[] = {
        {"0.1.10", std::array<long, 3>{0, 1, 10}},
        {"01.002.3", std::array<long, 3>{1, 2, 3}},
        {"000001.0.0", std::array<long, 3>{1, 0, 0}},
        {"999999.999999.999999", std::array<long, 3>{999999, 999999, 999999}},
        {"1.2", {}},
        {"1.2.3.4", {}},
        {"1234567.0.0", {}},
        {"1.2.3 ", {}},
        {"1.2.3\n", {}},
        {" 1.2.3", {}},
        {"1..3", {}},
        {"1.2.", {}},
        {"a.b.c", {}},
        {"1.2.-3", {}},
        {"", {}},
        {"\xd9\xa1.2.3", {}},  // an Arabic-Indic digit is no digit here
    };
    for (const auto& c : cases) {
        if (c.numbers) {
            EXPECT_EQ(version(c.text), *c.numbers) << c.text;
        } else {
            // The message is checked along with the type, which EXPECT_THROW alone would not do.
            // An exception of another type is not caught here and fails the test.
            try {
                version(c.text);
                ADD_FAILURE() << "accepted " << c.text;
            } catch (const Refused& e) {
                EXPECT_STREQ(e.what(), "Invalid release version") << c.text;
            }
        }
    }
    // Numbers are compared, not texts.
    EXPECT_GT(version("1.2.10"), version("1.2.9"));
    // As texts, 1.10.0 would sort before 1.9.99. As numbers the second group decides, 10 against
    // 9, and the third is not reached.
    EXPECT_GT(version("1.10.0"), version("1.9.99"));
    EXPECT_GT(version("0.1.10"), version("0.1.9"));
}

TEST(VerifyManifest, GoodDocumentGivesItsRecord) {
    SigningKey key;
    Json body = release_body();
    // A key that the verification does not know must neither cause a refusal nor be lost from the
    // record.
    body["channel"] = "stable";
    Release r = verify_manifest(key.document(body), key.public_key());
    EXPECT_EQ(r.version, "0.1.11");
    EXPECT_EQ(r.url, "https://dl.example/setup.exe");
    EXPECT_EQ(r.sha256, std::string(64, 'a'));
    EXPECT_EQ(r.size, 3000000);
    EXPECT_EQ(r.notes, "Faster loading.");
    // Every key as sent, the extra one included.
    EXPECT_EQ(Json::parse(r.record), body);

    // Notes are optional: a missing member gives an empty optional, not an empty text. A member
    // that is present but null is refused, as the field tests below show.
    body.erase("notes");
    Release plain = verify_manifest(key.document(body), key.public_key());
    EXPECT_FALSE(plain.notes.has_value());
    EXPECT_FALSE(Json::parse(plain.record).contains("notes"));
}

TEST(VerifyManifest, SignatureMustCoverTheDecodedBody) {
    SigningKey key;
    const std::string body = release_body().dump();
    const std::string good = key.document(body);
    // Neither base64 alphabet contains a dot, so the first one separates body and signature.
    const std::size_t dot = good.find('.');

    std::string signature = key.sign(body);
    // One flipped bit leaves the length as it was, so the refusal has to come from the signature
    // check itself.
    signature[10] = static_cast<char>(signature[10] ^ 0x01);
    const std::string flipped = base64(body, true, false) + "." + base64(signature, true, false);

    const std::string changed_body = release_body("0.1.12").dump();
    // The body is well formed, but the signature, taken over with its dot from the good document,
    // belongs to version 0.1.11.
    const std::string changed = base64(changed_body, true, false) + good.substr(dot);

    // The right key signs here, but over the base64url text and not over the bytes it decodes to.
    const std::string over_text =
        base64(body, true, false) + "." + base64(key.sign(base64(body, true, false)), true, false);
    const std::string short_signature = base64(body, true, false) + "." + base64(key.sign(body).substr(0, 63), true, false);

    // The last three tokens break the layout: a third part, no dot between the parts, and no text
    // at all.
    for (const std::string& token : {flipped, changed, over_text, short_signature, good + ".x",
                                     good.substr(0, dot) + good.substr(dot + 1), std::string()}) {
        EXPECT_THROW(verify_manifest(token, key.public_key()), Refused) << token.substr(0, 40);
    }
    SigningKey other;
    EXPECT_THROW(verify_manifest(good, other.public_key()), Refused);
}

TEST(VerifyManifest, LenientBase64Url) {
    SigningKey key;
    // Bodies whose base64url text is 4n, 4n + 2 and 4n + 3 characters long: padding of 0, 2 and 1.
    for (int spaces = 0; spaces < 3; ++spaces) {
        // Trailing spaces are valid JSON, so they change the length of the body without changing
        // its meaning. Three successive lengths cover each remainder modulo 3, and so each
        // padding.
        const std::string body = release_body().dump() + std::string(spaces, ' ');
        const std::string sig = key.sign(body);
        const std::string bare = base64(body, true, false);
        const std::string padded = base64(body, true, true);
        const std::string signature = base64(sig, true, false);
        // The standard alphabet reads like the URL-safe one.
        const std::string standard = base64(body, false, false);
        // Characters outside the alphabet are skipped (they count toward the padding, as four of
        // them leave it unchanged).
        const std::string junk = bare.substr(0, 8) + "*! \n" + bare.substr(8);
        for (const std::string& part : {bare, padded, standard, junk}) {
            Release r = verify_manifest(part + "." + signature, key.public_key());
            // The record is the decoded body byte for byte, trailing spaces included; a
            // re-serialised JSON text would lose them.
            EXPECT_EQ(r.record, body) << "length " << part.size();
        }
        EXPECT_NO_THROW(verify_manifest(bare + "." + base64(sig, true, true), key.public_key()));
        // This holds for one of the three lengths. The extra character is then alone in its group
        // and carries 6 bits, too few for a byte. After 4n + 2 characters it would merely complete
        // a decodable group of three.
        if (bare.size() % 4 == 0) {
            // 4n + 1 data characters cannot be decoded.
            EXPECT_THROW(verify_manifest(bare + "A." + signature, key.public_key()), Refused);
        }
        // Non-ASCII text is refused.
        EXPECT_THROW(verify_manifest(bare.substr(0, 8) + "\xc3\xa9" + bare.substr(8) + "." + signature, key.public_key()),
                     Refused);
    }
}

TEST(VerifyManifest, FieldTestsInOrderWithTheirMessages) {
    SigningKey key;
    // A body text with one member's value replaced by raw JSON text (absent: the member removed).
    auto with = [](const std::string& name, std::optional<std::string> raw) {
        Json body = release_body();
        if (!raw) {
            body.erase(name);
            return body.dump();
        }
        // The placeholder is swapped in the finished text, quotes included, hence 4 characters.
        // Assigning a Json value instead would let the library rewrite spellings such as 1e3 or a
        // 30-digit number before they are signed.
        body[name] = "@@";
        std::string text = body.dump();
        return text.replace(text.find("\"@@\""), 4, *raw);
    };
    struct Case {
        std::string body;
        std::optional<std::string> message;  // none: accepted
    };
    const std::string type = "Wrong signed document type", ver = "Invalid release version",
                      url = "An HTTPS download URL is required", sha = "Invalid SHA-256",
                      size = "Invalid installer size", notes = "Invalid release notes";
    // Apart from the last two rows, each changes one member of a valid body, so the message can
    // only come from that member's test. Sizes run from 1 to 8589934592, which is 8 x 1024^3, both
    // included. The size has to be written as a JSON integer: 1.0 and 1e3 are refused although
    // they are whole numbers, and so is a number too long for 64 bits.
    const Case cases[] = {
        {with("kind", std::nullopt), type},
        {with("kind", "\"quorvane-linux-update\""), type},
        {with("kind", "null"), type},
        {with("version", std::nullopt), ver},
        {with("version", "\"1.2\""), ver},
        {with("version", "\"1.2.3.4\""), ver},
        {with("version", "\"1234567.0.0\""), ver},
        {with("version", "\"0.1.11 \""), ver},
        {with("version", "\"0.1.11\\n\""), ver},
        {with("version", "11"), ver},
        {with("version", "\"000001.0.0\""), std::nullopt},
        {with("url", std::nullopt), url},
        {with("url", "\"http://dl.example/setup.exe\""), url},
        {with("url", "\"https://user@dl.example/setup.exe\""), url},
        {with("url", "\"https://:secret@dl.example/setup.exe\""), url},
        {with("url", "\"https:///setup.exe\""), url},
        {with("url", "\"dl.example/setup.exe\""), url},
        {with("url", "5"), url},
        {with("url", "\"HTTPS://dl.example/setup.exe\""), std::nullopt},
        {with("sha256", std::nullopt), sha},
        {with("sha256", "\"" + std::string(64, 'A') + "\""), sha},
        {with("sha256", "\"" + std::string(63, 'a') + "\""), sha},
        {with("sha256", "\"" + std::string(65, 'a') + "\""), sha},
        {with("sha256", "\"" + std::string(63, 'a') + "g\""), sha},
        {with("size", std::nullopt), size},
        {with("size", "8589934592"), std::nullopt},
        {with("size", "1"), std::nullopt},
        {with("size", "8589934593"), size},
        {with("size", "0"), size},
        {with("size", "-1"), size},
        {with("size", "1.0"), size},
        {with("size", "1e3"), size},
        {with("size", "true"), size},
        {with("size", "\"5\""), size},
        {with("size", "123456789012345678901234567890"), size},
        {with("notes", "null"), notes},
        {with("notes", "7"), notes},
        {with("notes", "\"\""), std::nullopt},
        // The first failing test decides.
        {Json{{"kind", "x"}, {"version", "bad"}}.dump(), type},
        {Json{{"kind", "quorvane-windows-update"}, {"version", "bad"}, {"url", "http://x"}}.dump(), ver},
    };
    for (const auto& c : cases) {
        try {
            // The body is signed exactly as written, so the signature holds in every row and a
            // refusal comes from the tests on the fields.
            verify_manifest(key.document(c.body), key.public_key());
            EXPECT_FALSE(c.message) << "accepted " << c.body;
        } catch (const Refused& e) {
            // This has to be fatal, because the next check dereferences the message.
            ASSERT_TRUE(c.message) << "refused " << c.body << ": " << e.what();
            EXPECT_EQ(e.what(), *c.message) << c.body;
        }
    }
    // Signed bodies that are no JSON object fail too.
    for (const std::string body : {"[1, 2]", "not json", "\"text\"", "\xff{}"})
        EXPECT_THROW(verify_manifest(key.document(body), key.public_key()), Refused) << body;
}

}  // namespace
}  // namespace qv::updates
