// JSON objects written straight onto the end of a string (the watch's output
// queue), in the very bytes core/json_line's JsonLine gives them. Under a
// flood the watch writes a line for every datagram; a string for each field
// and each line would cost it more than the rest of its work.
//
//   JsonWriter(out).Quoted("time", text).String("address", address).Number("port", 5000).End();
//   // out ends in {"time":"...","address":"10.1.2.3","port":5000}
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kx::watch {

// `text` as kx::JsonString(text) writes it, appended to `out`: a text that
// needs no escaping (printable ASCII but quote and backslash, as addresses
// and numbers are) is copied as it is, any other is left to JsonString.
void AppendJsonString(std::string& out, std::string_view text);

class JsonWriter {
public:
    // Begins an object at the end of `out`.
    explicit JsonWriter(std::string& out) : out_(out) { out_ += '{'; }

    // Keys are the callers' own literals, plain ASCII, and are written as
    // they are.
    JsonWriter& String(std::string_view key, std::string_view value) {
        Key(key);
        AppendJsonString(out_, value);
        return *this;
    }
    // A value the caller has made itself of plain ASCII only (a time, hex
    // digits), quoted and not searched for what to escape.
    JsonWriter& Quoted(std::string_view key, std::string_view plain) {
        Key(key);
        out_ += '"';
        out_ += plain;
        out_ += '"';
        return *this;
    }
    // The same, with the value written onto the string by `write`.
    template <class Write>
    JsonWriter& QuotedWith(std::string_view key, Write&& write) {
        Key(key);
        out_ += '"';
        write(out_);
        out_ += '"';
        return *this;
    }
    JsonWriter& Number(std::string_view key, std::int64_t value);
    // `scaled` / 10^`decimals` with exactly that many decimals, as
    // JsonLine::Decimal writes it.
    JsonWriter& Decimal(std::string_view key, std::int64_t scaled, unsigned decimals);
    JsonWriter& Null(std::string_view key) {
        Key(key);
        out_ += "null";
        return *this;
    }
    // Ends the object.
    void End() { out_ += '}'; }

private:
    void Key(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }

    std::string& out_;
    bool first_ = true;
};

}  // namespace kx::watch
