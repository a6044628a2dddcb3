// verify_minisign against signatures made by Debian's minisign tool: every Verified case is one the tool accepts
// too, and every refusal names the input that was unusable.

#include <gtest/gtest.h>
#include <ward/tansy/minisign.h>
#include <ward/testing/minisign_keys.h>

using namespace ward::tansy;
using namespace ward::testing;

namespace {

// The final newline belongs to the signed bytes. The text is 20 bytes long and holds a single "3",
// which the tests below rely on.
std::string const document = "{\"version\":\"1.2.3\"}\n";

// Swaps the first occurrence only, in a copy, so the shared document and the signatures stay
// intact for the other cases.
std::string replaced(std::string text, std::string_view from, std::string_view to)
{
    auto at = text.find(from);
    // Catches a pattern that no longer occurs, so that a case meant to be altered can't pass for
    // the wrong reason.
    EXPECT_NE(at, std::string::npos);
    return text.replace(at, from.size(), to);
}

} // namespace

TEST(VerifyMinisign, signatures_the_tool_accepts_verify)
{
    MinisignKeys keys;
    auto prehashed = keys.sign(document);
    auto legacy = keys.sign(document, MinisignForm::Legacy);
    // The signature goes to verify_minisign and raw to the tool. They differ only in the Base64
    // case, where the tool still needs the unencoded file.
    struct Case {
        char const* name;
        std::string key;
        std::string signature;
        std::string raw; // What minisign -V reads: the raw file.
    } cases[] = {
        { "prehashed", keys.public_key(), prehashed, prehashed },
        { "legacy", keys.public_key(), legacy, legacy },
        { "signature served as Base64", keys.public_key(), base64_encode(prehashed) + "\n", prehashed },
        { "key with blanks and a newline", "  " + keys.public_key() + "\n", prehashed, prehashed },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(verify_minisign(c.key, document, c.signature), MinisignOutcome::Verified) << c.name;
        EXPECT_TRUE(keys.tool_verifies(document, c.raw)) << c.name;
    }
}

TEST(VerifyMinisign, each_unusable_input_has_its_outcome)
{
    MinisignKeys keys;
    // A second key pair, whose public key is well formed but did not make the signature, so the
    // result is Mismatch and not a key error.
    MinisignKeys other;
    auto signature = keys.sign(document);
    auto legacy = keys.sign(document, MinisignForm::Legacy);
    // Unreadable means that no text could be gained from the input; Malformed means that the text
    // was decoded but is no key or signature. "hello there" in Base64 is therefore KeyMalformed,
    // while the bytes ff fe fd are KeyUnreadable.
    struct Case {
        char const* name;
        std::string key;
        std::string document;
        std::string signature;
        MinisignOutcome expected;
    } cases[] = {
        { "one byte changed", keys.public_key(), replaced(document, "3", "4"), signature, MinisignOutcome::Mismatch },
        { "one byte changed, legacy", keys.public_key(), replaced(document, "3", "4"), legacy, MinisignOutcome::Mismatch },
        { "another key id", other.public_key(), document, signature, MinisignOutcome::Mismatch },
        { "trusted comment edited", keys.public_key(), document, replaced(signature, "1700000000", "1700000001"), MinisignOutcome::Mismatch },
        { "key not Base64", "not base64!", document, signature, MinisignOutcome::KeyUnreadable },
        { "key Base64 of bytes that are not UTF-8", base64_encode("\xff\xfe\xfd"), document, signature, MinisignOutcome::KeyUnreadable },
        { "key Base64 of text that is no key", base64_encode("hello there"), document, signature, MinisignOutcome::KeyMalformed },
        { "key file without its key line", base64_encode("untrusted comment: x\n"), document, signature, MinisignOutcome::KeyMalformed },
        { "signature neither minisign nor Base64", keys.public_key(), document, "garbage !", MinisignOutcome::SignatureUnreadable },
        { "signature Base64 of bytes that are not UTF-8", keys.public_key(), document, base64_encode("\xff\xfe"), MinisignOutcome::SignatureUnreadable },
        { "signature Base64 of text that is no signature", keys.public_key(), document, base64_encode("hello"), MinisignOutcome::SignatureMalformed },
    };
    for (auto const& c : cases)
        EXPECT_EQ(verify_minisign(c.key, c.document, c.signature), c.expected) << c.name;
    // The document is unchanged here, so the refusal comes from the trusted comment alone: the
    // tool agrees with the Mismatch expected above.
    EXPECT_FALSE(keys.tool_verifies(document, replaced(signature, "1700000000", "1700000001")));
}

// Runs both forms through the incremental interface: construct with key and signature, update for
// each chunk in document order, then finish for the outcome.
TEST(MinisignVerifier, a_document_fed_in_chunks_verifies_like_the_whole)
{
    MinisignKeys keys;
    for (auto form : { MinisignForm::Prehashed, MinisignForm::Legacy }) {
        auto signature = read_signature(keys.sign(document, form));
        ASSERT_TRUE(signature);
        // A fresh verifier for each form, so no state from the previous signature is carried over.
        MinisignVerifier verifier { *read_public_key(keys.public_key()), *signature };
        std::string_view rest = document;
        while (!rest.empty()) {
            // substr shortens the last chunk if fewer than 5 bytes remain, so the steps below use
            // chunk.size(). The 20 bytes here give four full chunks.
            auto chunk = rest.substr(0, 5);
            verifier.update({ reinterpret_cast<std::uint8_t const*>(chunk.data()), chunk.size() });
            rest.remove_prefix(chunk.size());
        }
        EXPECT_EQ(verifier.finish(), MinisignOutcome::Verified);
    }
}
