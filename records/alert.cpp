/*
 * Reads a flat JSON object into three nested structs in one walk, driven by a constexpr field
 * table per layer. Each key is looked up in a combined name table whose index ranges tell the
 * owning layer: evaluation fields are stored at once, the others are kept as index and value and
 * passed to read_found_fields, first for the enriched layer, then for the alert layer. The entry
 * point parses before this and checks what follows the object after it. Table order fixes both the
 * index offsets and the bits of the duplicate mask, so the tables, the start constants and
 * all_names must stay in step.
 */
#include "records/alert.h"

#include <fmt/format.h>

#include <span>

namespace tallyglass {

namespace {

using P = JsonPresence;

constexpr std::array<JsonField<Alert>, 9> kAlertFields{{
    json_field<&Alert::symbol>("symbol"),
    json_field<&Alert::timestamp>("timestamp"),
    json_field<&Alert::alert_type>("alert_type"),
    json_field<&Alert::price>("price"),
    json_field<&Alert::volume>("volume"),
    json_field<&Alert::volume_ratio>("volume_ratio"),
    json_field<&Alert::session>("session"),
    json_field<&Alert::details>("details"),
    json_field<&Alert::data_source>("data_source", P::Optional),
}};

using E = EnrichedAlert;
// The nested `alert` member has no entry here, since its fields stand beside these in the JSON and
// are read through kAlertFields.
constexpr std::array<JsonField<EnrichedAlert>, 26> kEnrichedFields{{
    json_field<&E::quality_tier>("quality_tier"),
    json_field<&E::company_name>("company_name", P::Optional),
    json_field<&E::industry>("industry", P::Optional),
    json_field<&E::sector>("sector", P::Optional),
    json_field<&E::avg_volume>("avg_volume", P::Optional),
    json_field<&E::gap_percent>("gap_percent", P::Optional),
    json_field<&E::previous_close>("previous_close", P::Optional),
    json_field<&E::session_open>("session_open", P::Optional),
    json_field<&E::short_percent>("short_percent", P::Optional),
    json_field<&E::market_cap>("market_cap", P::Optional),
    json_field<&E::country>("country", P::Optional),
    json_field<&E::float_shares>("float_shares", P::Optional),
    json_field<&E::true_hod>("true_hod", P::Optional),
    json_field<&E::watchlist_source>("watchlist_source", P::Optional),
    json_field<&E::reverse_split_date>("reverse_split_date", P::Optional),
    json_field<&E::is_etf>("is_etf", P::Optional),
    json_field<&E::shortable_indicator>("shortable_indicator", P::Optional),
    json_field<&E::shortable_shares>("shortable_shares", P::Optional),
    json_field<&E::dollar_volume>("dollar_volume", P::Optional),
    json_field<&E::has_breaking_news>("has_breaking_news", P::Optional),
    json_field<&E::breaking_news_keywords>("breaking_news_keywords", P::Optional),
    json_field<&E::news_sentiment>("news_sentiment", P::Optional),
    json_field<&E::latest_news_ts>("latest_news_ts", P::Optional),
    json_field<&E::news_headline>("news_headline", P::Optional),
    json_field<&E::is_contract_news>("is_contract_news", P::Optional),
    json_field<&E::subscription_type>("subscription_type", P::Optional),
}};

using V = EvaluatedAlert;
// A field's position here is also its bit in the `seen` mask of read_json, so this table can hold
// at most 64 entries.
constexpr std::array<JsonField<EvaluatedAlert>, 7> kEvaluatedFields{{
    json_field<&V::recommendation>("recommendation"),
    json_field<&V::confidence_score>("confidence_score"),
    json_field<&V::total_points>("total_points", P::Optional),  // 0 when missing
    json_field<&V::historical_win_rate>("historical_win_rate", P::Optional),
    json_field<&V::sample_size>("sample_size", P::Optional),
    json_field<&V::reasoning>("reasoning"),
    json_field<&V::evaluation_latency_us>("evaluation_latency_us"),
}};

// The names of all three layers in one table: evaluation fields first, then enriched, then
// alert fields, so that each member of the flat object is looked up once.
constexpr std::size_t kEnrichedStart = kEvaluatedFields.size();
// With 7, 26 and 9 fields, combined indexes 0 to 6 are evaluation fields, 7 to 32 enriched and 33
// to 41 alert fields, 42 in all. The loops in all_names must append the tables in this same order.
constexpr std::size_t kAlertStart = kEnrichedStart + kEnrichedFields.size();
constexpr std::size_t kAllFields = kAlertStart + kAlertFields.size();

// The field names of all three layers, for the finder only (presence is checked per layer).
constexpr JsonFieldIndex<kAllFields> all_names() {
  JsonFieldIndex<kAllFields> all;
  std::size_t i = 0;
  for (const auto& f : kEvaluatedFields) all.names[i++] = f.name;
  for (const auto& f : kEnrichedFields) all.names[i++] = f.name;
  for (const auto& f : kAlertFields) all.names[i++] = f.name;
  // Signatures come last because each is computed from the name already stored in its slot.
  for (i = 0; i < kAllFields; ++i) all.signatures[i] = json_field_signature(all.names[i]);
  return all;
}
constexpr JsonFieldIndex<kAllFields> kAllNames = all_names();
// These two count from 0 within their own layer, unlike kAllNames: combined index 33 is entry 0 of
// kAlertFields. That is why read_found_fields is given the layer's start as well.
constexpr JsonFieldIndex<kEnrichedFields.size()> kEnrichedIndex = json_field_index(kEnrichedFields);
constexpr JsonFieldIndex<kAlertFields.size()> kAlertIndex = json_field_index(kAlertFields);

}  // namespace

JsonStatus read_json(JsonValue value, EvaluatedAlert& out) {
  if (value.kind() != JsonKind::Object) return value.invalid_type("struct EvaluatedAlert");
  // Built on the first call and shared by later ones; kAllNames has static storage, so the view
  // stays valid for as long as the finder lives.
  static const JsonFieldFinder finder(kAllNames.view());

  // The walk reads the evaluation fields at once and sets the members of the other layers
  // aside; a member no layer knows is only checked to be complete.
  // Room for the usual number of members on the stack (left uninitialised: each slot is
  // written before it is read).
  constexpr std::size_t kOnStack = 64;
  JsonFoundField on_stack[kOnStack];
  std::vector<JsonFoundField> on_heap;
  JsonFoundField* aside = on_stack;
  // A member takes at most one slot, so sizing by the member count lets the walk store without a
  // bounds check. 64 members still fit on the stack, 65 go to the heap. on_heap is declared
  // outside this block and not resized again, which keeps `aside` valid.
  if (value.size() > kOnStack) {
    on_heap.resize(value.size());
    aside = on_heap.data();
  }
  std::size_t aside_count = 0;
  std::uint64_t seen = 0;
  auto members = value.members();
  JsonMember member;
  while (members.advance(member)) {
    const auto field = finder.find(member.key);
    if (field && *field < kEnrichedStart) {
      // For example, `confidence_score` has index 1 and so bit 0b10. A second one finds the bit
      // set and fails before its value is read.
      const std::uint64_t bit = std::uint64_t{1} << *field;
      if (seen & bit) {
        return member.key_error(fmt::format("duplicate field `{}`", kAllNames.names[*field]));
      }
      seen |= bit;
      if (auto r = kEvaluatedFields[*field].read(member.value, out); !r) return r;
      continue;
    }
    // Repeated keys of the other two layers are not rejected in this loop: each copy takes its own
    // slot, in order of appearance, and goes on to read_found_fields.
    if (auto r = member.value.check_complete(); !r) return r;
    if (field) aside[aside_count++] = JsonFoundField{*field, member.value};
  }
  // Checked before the missing-field test, so that a broken object is reported as such and not as
  // one that lacks a field.
  if (auto r = members.finished(); !r) return r;
  // The first gap in table order is reported: without `recommendation` and `reasoning`, the error
  // names `recommendation`.
  for (std::size_t i = 0; i < kEvaluatedFields.size(); ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && kEvaluatedFields[i].presence == P::Required) {
      return value.error(fmt::format("missing field `{}`", kEvaluatedFields[i].name));
    }
  }

  // The layers set aside are read after the whole object: their faults lie at its end.
  const std::span<const JsonFoundField> set_aside(aside, aside_count);
  JsonRecordTarget enriched(kEnrichedFields, out.enriched);
  if (auto r = read_found_fields(set_aside, kEnrichedStart, value, kEnrichedIndex.view(), enriched);
      !r) {
    return r;
  }
  // Both layers get the whole set-aside list and differ only in start, index and target. The alert
  // layer comes last, so its status is the result of the entire read.
  JsonRecordTarget alert(kAlertFields, out.enriched.alert);
  return read_found_fields(set_aside, kAlertStart, value, kAlertIndex.view(), alert);
}

JsonResult<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::string_view bytes) {
  const JsonDocument doc = JsonDocument::parse(bytes);
  auto root = doc.root();
  if (!root) return std::move(root).error();
  // Starting from a default record gives absent optional fields their empty value and total_points
  // its 0, because read_json does not touch fields it did not find.
  JsonResult<EvaluatedAlert> out{EvaluatedAlert{}};
  if (auto r = read_json(*root, *out); !r) return std::move(r).error();
  // Asked only after the record was read, so a fault inside the object is reported ahead of one in
  // the text behind it. In either case the partly filled record is dropped and just the error
  // returned.
  if (auto r = doc.finish(); !r) return std::move(r).error();
  return out;
}

}  // namespace tallyglass
