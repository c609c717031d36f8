// GMime set-up and small owning helpers.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::mime::gmime {

// Initialises GMime once per process.
void ensure_initialized();

// Parser options of every call: GMime's defaults with UTF-8 tried first for
// undeclared 8-bit header text.
GMimeParserOptions* parser_options();

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

// The last header of `name` (ASCII case-insensitive) in `object`'s own list.
GMimeHeader* last_header(GMimeObject* object, std::string_view name);
GMimeHeader* last_header(GMimeHeaderList* list, std::string_view name);

// The first header of `name` (ASCII case-insensitive) in the list.
GMimeHeader* first_header(GMimeHeaderList* list, std::string_view name);

// Every header of `name` (ASCII case-insensitive) in the list, in order.
std::vector<GMimeHeader*> headers_named(GMimeHeaderList* list, std::string_view name);

// Raw header value with folding line ends removed.
std::string unfolded_raw_value(GMimeHeader* header);

// The unfolded raw value with Base64 encoded words ready for the library's
// decoders (see decodable_encoded_words): what the address and parameter parsers get.
std::string unfolded_decodable_value(GMimeHeader* header);

// The decodable value of an address field with its comments written as blanks
// (see without_comments): what the address parser gets, so that no comment
// becomes a display name.
std::string unfolded_address_value(GMimeHeader* header);

// The decodable value of a Content-Type or Content-Disposition field, with
// its extended parameters in UTF-8 by the label table (see
// extended_parameters_in_utf8) and the percent-escaped NULs of the others made
// controls (see parameter_nuls_as_controls): what the library's parameter
// parser gets.
std::string unfolded_parameter_value(GMimeHeader* header);

// The header's text with encoded words decoded, as the library gives it.
std::string decoded_header_text(GMimeHeader* header);

}  // namespace larkspine::mail::mime::gmime
