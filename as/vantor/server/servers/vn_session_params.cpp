/*
 * Derives a new handler's parameters from one registration record.
 */
#include "as/vantor/server/servers/vn_session_params.h"

air_session_params vn_session_params(const dnssd_record& record) {
    air_session_params p;
    const auto raop = raop_txt_items(record), airplay = airplay_txt_items(record);
    // emplace keeps a key that is already there, so the AirPlay value wins over RAOP's for a name
    // in both.
    for (const auto& items : {airplay, raop})
        for (const auto& [k, v] : items) p.txt.emplace(k, v);
    p.txt.emplace("srvname", record.name);
    p.txt_airplay = encode_txt(airplay);
    p.txt_raop = encode_txt(raop);
    return p;
}
