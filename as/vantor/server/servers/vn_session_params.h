// The session parameters a server gives each new request handler: the TXT
// items of both services as a map (with "srvname", the receiver's name) and
// their two encoded TXT records, all made from the registration record.
#pragma once

#include "as/vantor/server/dnssd/dnssd_txt.h"
#include "as/vantor/server/negotiation/air_negotiation_session.h"

air_session_params vn_session_params(const dnssd_record& record);
