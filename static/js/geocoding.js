// Addresses to map stops. They are looked up one at a time, so the count moves as they are
// found (the public Nominatim service answers once a second anyway). Pure: the lookup is
// handed in (api.geocode in the page).

// One address a line; blank lines and the spaces around an address do not count.
export function addressLines(text) {
  return text.split("\n").map((l) => l.trim()).filter((l) => l !== "");
}

// Looks the addresses up in order. A found one becomes a stop labelled with its address, one
// that is not found goes to `missing` as {address, reason, serviceFailed}: whether the
// service failed rather than knowing no such address. A failed lookup ends the loop: what was
// found until then is kept, and the failure comes back as `error`.
export async function lookUpAddresses(lines, geocode, onProgress = () => {}) {
  const found = [];
  const missing = [];
  let error = null;
  try {
    for (const [k, address] of lines.entries()) {
      onProgress(k, lines.length);
      const [result] = (await geocode([address])).results;
      if (result?.status === "ok") found.push({ lat: result.lat, lon: result.lon, label: address });
      else {
        const reason = result?.message ?? "no answer";
        missing.push({ address, reason, serviceFailed: reason !== "Address not found" });
      }
    }
  } catch (failure) {
    error = failure;
  }
  return { found, missing, error };
}
