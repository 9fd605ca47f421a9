/*
 * Reads one of seven detail structs from JSON, chosen by a tag, in an object or an array layout.
 * read_json checks the kind, pins the value, finds the tag and bundles the remaining input into a
 * Source; the switch then picks the struct with its field table, and the template of the same name
 * fills it and moves it into the variant. An object's members are gathered before any field is
 * read, because the tag may come last, while an array is read onward by the iterator that
 * delivered the tag. The Source borrows locals of read_json, so it must not outlive that call.
 */
#include "records/alert_details.h"

#include <fmt/format.h>

namespace tallyglass {

namespace {

using P = JsonPresence;

// The order of entries matters for the array form, which has no names: after the tag come
// previous_hod, percent_above_hod, break_count and so on. Moving an entry changes that format. The
// same holds for the tables below.
constexpr std::array<JsonField<HodBreak>, 6> kHodBreakFields{{
    json_field<&HodBreak::previous_hod>("previous_hod"),
    json_field<&HodBreak::percent_above_hod>("percent_above_hod"),
    json_field<&HodBreak::break_count>("break_count"),
    json_field<&HodBreak::bar_timestamp>("bar_timestamp", P::Optional),
    json_field<&HodBreak::first_break_ts>("first_break_ts", P::Optional),
    json_field<&HodBreak::acceleration_ratio>("acceleration_ratio", P::Optional),
}};

constexpr std::array<JsonField<LodBreak>, 5> kLodBreakFields{{
    json_field<&LodBreak::previous_lod>("previous_lod"),
    json_field<&LodBreak::percent_below_lod>("percent_below_lod"),
    json_field<&LodBreak::break_count>("break_count"),
    json_field<&LodBreak::bar_timestamp>("bar_timestamp", P::Optional),
    json_field<&LodBreak::first_break_ts>("first_break_ts", P::Optional),
}};

constexpr std::array<JsonField<VolumeAcceleration>, 7> kVolumeAccelerationFields{{
    json_field<&VolumeAcceleration::acceleration_ratio>("acceleration_ratio"),
    json_field<&VolumeAcceleration::early_volume_avg>("early_volume_avg"),
    json_field<&VolumeAcceleration::recent_volume_avg>("recent_volume_avg"),
    json_field<&VolumeAcceleration::recent_volume_total>("recent_volume_total"),
    json_field<&VolumeAcceleration::window_seconds>("window_seconds"),
    json_field<&VolumeAcceleration::price_change_pct>("price_change_pct", P::Optional),
    json_field<&VolumeAcceleration::bar_timestamp>("bar_timestamp", P::Optional),
}};

// `rsi` is optional but stands before `message`, so in the array form, with the tag as element 0,
// `rsi` is element 6 and `message` element 7.
constexpr std::array<JsonField<TopReversal>, 7> kTopReversalFields{{
    json_field<&TopReversal::tier>("tier"),
    json_field<&TopReversal::gain_from_recent_low_pct>("gain_from_recent_low_pct"),
    json_field<&TopReversal::hod>("hod"),
    json_field<&TopReversal::hod_breaks>("hod_breaks"),
    json_field<&TopReversal::signals>("signals"),
    json_field<&TopReversal::rsi>("rsi", P::Optional),
    json_field<&TopReversal::message>("message"),
}};

constexpr std::array<JsonField<BottomReversal>, 7> kBottomReversalFields{{
    json_field<&BottomReversal::tier>("tier"),
    json_field<&BottomReversal::decline_from_recent_high_pct>("decline_from_recent_high_pct"),
    json_field<&BottomReversal::lod>("lod"),
    json_field<&BottomReversal::lod_breaks>("lod_breaks"),
    json_field<&BottomReversal::signals>("signals"),
    json_field<&BottomReversal::rsi>("rsi", P::Optional),
    json_field<&BottomReversal::message>("message"),
}};

// One template serves both squeeze structs because their members have the same names; the member
// pointers differ in type, so each struct still needs its own table. A field listed here must
// exist in both.
template <class S>
constexpr std::array<JsonField<S>, 10> squeeze_fields() {
  return {{
      json_field<&S::apex_bars>("apex_bars"),
      json_field<&S::apex_price>("apex_price"),
      json_field<&S::high_slope>("high_slope"),
      json_field<&S::low_slope>("low_slope"),
      json_field<&S::spread_pct>("spread_pct"),
      json_field<&S::vwap>("vwap"),
      json_field<&S::apex_vs_vwap_pct>("apex_vs_vwap_pct"),
      json_field<&S::candles_analyzed>("candles_analyzed"),
      json_field<&S::shape>("shape"),
      json_field<&S::message>("message"),
  }};
}
constexpr auto kSqueezeFields = squeeze_fields<Squeeze>();
constexpr auto kMicroSqueezeFields = squeeze_fields<MicroSqueeze>();

// Source is where the fields of the chosen alternative come from: the members other than the
// tag (object form) or the elements after the tag (array form).
struct Source {
  // Not owned: this points into the buffer that read_json filled, and covers just the slots in
  // use.
  std::span<const JsonMember> members;
  bool from_members = false;
  // Used in both forms: the object form also passes it to read_member_fields, next to the members.
  JsonValue array;  // the details value, pinned
  // Null in the object form, so it may be dereferenced only when from_members is false.
  JsonElements* elements = nullptr;
};

template <class T, std::size_t N>
JsonStatus read_alternative(const Source& source, std::string_view name,
                            const std::array<JsonField<T>, N>& fields, AlertDetails& out) {
  // Filled apart from `out`, so that a failed read leaves the caller's details as they were.
  T value{};
  if (source.from_members) {
    if (auto r = read_member_fields(source.members, source.array, fields, value, nullptr); !r) {
      return r;
    }
  } else {
    const std::string expected = fmt::format("struct variant AlertDetails::{}", name);
    // The tag was already taken as element 0, so the fields start at element 1.
    if (auto r = read_element_fields(source.array, *source.elements, 1, true, expected, fields,
                                     value);
        !r) {
      return r;
    }
  }
  // This makes T the alternative held, and its index is what alert_type_of turns back into an
  // AlertType.
  out = std::move(value);
  return {};
}

// Turns the runtime tag into a compile-time struct type. Without a default label, compilers that
// check enum switches can point out an enumerator that has no case. The name given here is used
// only in the array form's error text.
JsonStatus read_alternative(AlertType type, const Source& source, AlertDetails& out) {
  switch (type) {
    case AlertType::HodBreak: return read_alternative(source, "HodBreak", kHodBreakFields, out);
    case AlertType::LodBreak: return read_alternative(source, "LodBreak", kLodBreakFields, out);
    case AlertType::VolumeAcceleration:
      return read_alternative(source, "VolumeAcceleration", kVolumeAccelerationFields, out);
    case AlertType::TopReversal:
      return read_alternative(source, "TopReversal", kTopReversalFields, out);
    case AlertType::BottomReversal:
      return read_alternative(source, "BottomReversal", kBottomReversalFields, out);
    case AlertType::Squeeze: return read_alternative(source, "Squeeze", kSqueezeFields, out);
    case AlertType::MicroSqueeze:
      return read_alternative(source, "MicroSqueeze", kMicroSqueezeFields, out);
  }
  return {};
}

// read_tag reads the "type" value: an AlertType spelling.
JsonResult<AlertType> read_tag(JsonValue value) {
  // The kind is tested first, so a tag such as 5 fails as an invalid type and not as an unknown
  // variant.
  if (value.kind() != JsonKind::String) return value.invalid_type("variant identifier");
  if (auto type = enum_from_string<AlertType>(value.text())) return *type;
  return value.error(fmt::format("unknown variant `{}`, expected {}", value.text(),
                                 EnumInfo<AlertType>::expected));
}

}  // namespace

JsonStatus read_json(JsonValue value, AlertDetails& out) {
  // Tested on `value` before pinning, so a wrong kind is reported at the position the value came
  // with, not at its end.
  if (value.kind() != JsonKind::Object && value.kind() != JsonKind::Array) {
    return value.invalid_type("internally tagged enum AlertDetails");
  }
  // The details are gathered whole before the alternative is read, so every fault inside them
  // is reported at their end (or where the enclosing record pinned them).
  const JsonValue details = value.pinned_to_end();

  if (details.kind() == JsonKind::Array) {
    auto elements = details.elements();
    auto first = elements.next();
    if (!first) return std::move(first).error();
    // The outer result carries a read error, the inner one is empty when the array has ended; `[]`
    // therefore ends up here.
    if (!*first) return details.error("missing field `type`");
    auto type = read_tag(**first);
    if (!type) return std::move(type).error();
    // Passes the same iterator, now past the tag, so the fields continue from there.
    return read_alternative(*type, Source{{}, false, details, &elements},
                            out);
  }

  // Also serves as the duplicate marker: once it is set, a second `type` fails, even with the same
  // spelling.
  std::optional<AlertType> type;
  constexpr std::size_t kOnStack = 32;
  JsonMember on_stack[kOnStack];
  std::vector<JsonMember> on_heap;
  JsonMember* rest = on_stack;
  // The size counts the tag too, so it is always enough for the rest. A TopReversal with all 7
  // fields and its tag has size 8, uses 7 slots and stays on the stack.
  if (details.size() > kOnStack) {
    on_heap.resize(details.size());
    rest = on_heap.data();
  }
  std::size_t rest_count = 0;
  auto members = details.members();
  JsonMember member;
  while (members.advance(member)) {
    if (member.key == "type") {
      if (type) return member.key_error("duplicate field `type`");
      // The tag is decoded as soon as it is met, so an unknown variant is reported ahead of faults
      // in later members.
      auto tag = read_tag(member.value);
      if (!tag) return std::move(tag).error();
      type = *tag;
    } else {
      // The struct may not be known yet, so the value is only checked to be complete and kept,
      // whatever its key. Judging the key is left to read_member_fields.
      if (auto r = member.value.check_complete(); !r) return r;
      rest[rest_count++] = member;
    }
  }
  if (auto r = members.finished(); !r) return r;
  // Reached for `{}` and for an intact object without a tag; a broken object has already failed in
  // the check above.
  if (!type) return details.error("missing field `type`");
  return read_alternative(*type, Source{{rest, rest_count}, true, details, nullptr}, out);
}

}  // namespace tallyglass
