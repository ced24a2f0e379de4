#include "usage/pricing.hpp"

namespace usage {

// The list prices shipped with the agent; "pricing.json" is seeded with a
// byte-for-byte copy. Prices are US dollars per million tokens.
const std::string_view kDefaultPricingJSON = R"PRICES({
  "_meta": {
    "unit": "per_mtok",
    "currency": "USD",
    "asOf": "2026-06-26",
    "note": "List prices per 1M tokens. cacheWrite = default 5-min write (1.25x input for Anthropic). cacheWrite1h = 1-hour write (2x input). cacheRead = cache hit. For OpenAI/Gemini, cacheWrite is null and cacheRead is the cached-input/hit price. Anthropic models run via Pro/Max subscription for this user -> $ is API-EQUIVALENT LIST VALUE, not billed spend. Edit this file to change rates; bump asOf when you do."
  },
  "claude-opus-4-8": {
    "input": 5.0,
    "output": 25.0,
    "cacheWrite": 6.25,
    "cacheWrite1h": 10.0,
    "cacheRead": 0.5,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "subscription",
    "longContext": null,
    "source": "https://www.anthropic.com/pricing",
    "asOf": "2026-06-26",
    "confidence": "high"
  },
  "claude-sonnet-4-6": {
    "input": 3.0,
    "output": 15.0,
    "cacheWrite": 3.75,
    "cacheWrite1h": 6.0,
    "cacheRead": 0.3,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "subscription",
    "longContext": null,
    "source": "https://www.anthropic.com/pricing",
    "asOf": "2026-06-26",
    "confidence": "high"
  },
  "claude-haiku-4-5": {
    "input": 1.0,
    "output": 5.0,
    "cacheWrite": 1.25,
    "cacheWrite1h": 2.0,
    "cacheRead": 0.1,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "subscription",
    "longContext": null,
    "source": "https://www.anthropic.com/pricing",
    "asOf": "2026-06-26",
    "confidence": "high"
  },
  "gpt-5.5": {
    "input": 5.0,
    "output": 30.0,
    "cacheWrite": null,
    "cacheRead": 0.5,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "api",
    "longContext": {
      "thresholdInputTokens": 270000,
      "input": 10.0,
      "output": 45.0,
      "cacheRead": 1.0
    },
    "source": "https://openai.com/api/pricing/",
    "asOf": "2026-06-26",
    "confidence": "high"
  },
  "gpt-5.5-codex": {
    "input": 5.0,
    "output": 30.0,
    "cacheWrite": null,
    "cacheRead": 0.5,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "api",
    "source": "https://openai.com/api/pricing/",
    "asOf": "2026-06-26",
    "confidence": "medium",
    "note": "No standalone codex SKU; bills at gpt-5.5 rates (or Codex credits in the Codex app)"
  },
  "gpt-5.4": {
    "input": 5.0,
    "output": 30.0,
    "cacheWrite": null,
    "cacheRead": 0.5,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "api",
    "source": "https://openai.com/api/pricing/",
    "asOf": "2026-06-26",
    "confidence": "low",
    "note": "Priced as gpt-5.5 pending a distinct published SKU"
  },
  "gpt-5.4-mini": {
    "input": 1.25,
    "output": 10.0,
    "cacheWrite": null,
    "cacheRead": 0.125,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "api",
    "source": "https://openai.com/api/pricing/",
    "asOf": "2026-06-26",
    "confidence": "low",
    "note": "Approx mini-tier; re-verify"
  },
  "gemini-3.1-pro": {
    "input": 2.0,
    "output": 12.0,
    "cacheWrite": null,
    "cacheRead": 0.2,
    "cacheStoragePerMtokPerHour": 4.5,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "api",
    "longContext": {
      "thresholdInputTokens": 200000,
      "input": 4.0,
      "output": 18.0,
      "cacheRead": 0.4
    },
    "source": "https://ai.google.dev/gemini-api/docs/pricing",
    "asOf": "2026-06-26",
    "confidence": "high"
  },
  "gemini-2.5-pro": {
    "input": 2.0,
    "output": 12.0,
    "cacheWrite": null,
    "cacheRead": 0.2,
    "cacheStoragePerMtokPerHour": 4.5,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "api",
    "longContext": {
      "thresholdInputTokens": 200000,
      "input": 4.0,
      "output": 18.0,
      "cacheRead": 0.4
    },
    "source": "https://ai.google.dev/gemini-api/docs/pricing",
    "asOf": "2026-06-26",
    "confidence": "medium",
    "note": "Priced same as gemini-3.1-pro base tier. Gemini cost is shown UNKNOWN by the dashboard because prompt/total tokens are not reliably local."
  },
  "gemini-2.5-flash": {
    "input": 0.3,
    "output": 2.5,
    "cacheWrite": null,
    "cacheRead": 0.03,
    "unit": "per_mtok",
    "currency": "USD",
    "billing": "api",
    "source": "https://ai.google.dev/gemini-api/docs/pricing",
    "asOf": "2026-06-26",
    "confidence": "medium"
  },
  "aliases": {
    "gpt-5.5-codex": "gpt-5.5",
    "gemini-3-pro": "gemini-3.1-pro",
    "gemini-3.1-pro-preview": "gemini-3.1-pro",
    "gemini-3-flash-preview": "gemini-2.5-flash",
    "claude-haiku-4-5-20251001": "claude-haiku-4-5",
    "claude-opus-4-7": "claude-opus-4-8",
    "claude-fable-5": "claude-opus-4-8"
  }
}
)PRICES";

}  // namespace usage
