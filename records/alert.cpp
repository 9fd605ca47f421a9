#include "records/alert.h"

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
constexpr std::array<JsonField<EvaluatedAlert>, 7> kEvaluatedFields{{
    json_field<&V::recommendation>("recommendation"),
    json_field<&V::confidence_score>("confidence_score"),
    json_field<&V::total_points>("total_points", P::Optional),  // 0 when missing
    json_field<&V::historical_win_rate>("historical_win_rate", P::Optional),
    json_field<&V::sample_size>("sample_size", P::Optional),
    json_field<&V::reasoning>("reasoning"),
    json_field<&V::evaluation_latency_us>("evaluation_latency_us"),
}};

}  // namespace

JsonStatus read_json(JsonValue value, EvaluatedAlert& out) {
  if (value.kind() != JsonKind::Object) return value.invalid_type("struct EvaluatedAlert");
  // The evaluation layer reads its own members straight away and sets the others aside.
  JsonMemberList aside;
  aside.reserve(value.size());
  if (auto r = read_object_fields(value, kEvaluatedFields, out, &aside); !r) return r;
  // The members set aside are read after the whole object: their faults lie at its end.
  const JsonPosition end = value.end_position();
  JsonMemberList left;
  left.reserve(aside.size());
  if (auto r = read_member_fields(aside, end, kEnrichedFields, out.enriched, &left); !r) return r;
  return read_member_fields(left, end, kAlertFields, out.enriched.alert, nullptr);
}

JsonResult<EvaluatedAlert> EvaluatedAlert::from_json_bytes(std::string_view bytes) {
  const JsonDocument doc = JsonDocument::parse(bytes);
  return read_document(doc, [](JsonValue root) -> JsonResult<EvaluatedAlert> {
    EvaluatedAlert out;
    if (auto r = read_json(root, out); !r) return std::move(r).error();
    return out;
  });
}

}  // namespace tallyglass
