// CBOR form of a `ScientificReproducibility` inside the reproducibility result: a map of "pairs",
// "aggregate_r" and "aggregate_weight"; each pair a map of eight entries whose treatment leaves out an
// absent detail while its two plate keys write it as null. The reader checks form only.
// Thread-safety: stateless; each call uses the encoder or decoder it is given.
#pragma once

#include <string_view>

#include "core/reproducibility/scientific_reproducibility.hpp"
#include "platform/cbor.hpp"

namespace tarvix::core {

// Writes one entry (the key, then the value's map) into a map the caller has opened and counts.
platform::CborWrite serialize_scientific_reproducibility_cbor(platform::CborEncoder& encoder, std::string_view key,
                                                              const ScientificReproducibility& value);

// Reads one value; the first failure ends the read and nothing partial is returned.
platform::CborRead<ScientificReproducibility> deserialize_scientific_reproducibility_cbor(
    platform::CborDecoder& decoder);

}  // namespace tarvix::core
