// The IP address filter of the listeners: which peers (by IPv4 address) a listener of a
// service may accept.
//
// The allowed networks live in the text file "enabled.txt" in the working directory, in
// sections that name the services they open:
//
//   # comment
//   Begin: SRV, TAK
//   10.1.2.0    255.255.255.0
//   End
//
// Listening and broadcast sockets load the table for their services; AcceptSocket asks
// FilterIP_Address about every new peer. A peer at 127.0.0.1 or at the own host address is
// always admitted. The own network (own address with mask 255.255.255.0) is admitted as well
// while own-network admission is on (SetAdmitOwnNetwork; on unless the process turns it off):
// then, when the file is missing on a host whose address is not 127.0.0.1, a default file
// opening the own network for every service is written. With it off the own network is
// admitted only by an entry of the file, and no default file is written. The file is read again when it has changed, so an
// edit takes effect at the next refused peer without a restart. The administration calls
// export the table to a file and replace "enabled.txt" from such a file (atomically).
//
// Lines of "enabled.txt" hold at most 255 characters, lines of an import file at most 511; a
// longer line is skipped whole (its rest is read and dropped, so the next line keeps its
// meaning). Operations return a CommLib result code (sysfunc.h), never throw, and trace
// through the process trace; they are single-threaded and keep one process-wide table.
#pragma once

#include <netinet/in.h>

namespace tak {

// ---- Services (bit mask) ----
inline constexpr int SERVICE_SRV = 1;
inline constexpr int SERVICE_LDF = 2;  // a listener of LDF alone also admits TAV entries
inline constexpr int SERVICE_TAV = 4;
inline constexpr int SERVICE_TAK = 8;

// The filter file in the working directory.
inline constexpr const char* kFilterFile = "enabled.txt";
// Longest line of the filter file and of an import file, without the line end.
inline constexpr int kFilterLineMax = 255;
inline constexpr int kImportLineMax = 511;

// ---- Loading and asking ----
// Loads the table for a listener of `services` (2 is widened to 6; a negative value loads
// every section; 0 filters nothing). `localAddress` (host name or dotted address) sets the
// own host address; null keeps the one found before, or looks up the own host name on the
// first call. The first call with services >= 0, and every call with negative services,
// writes the default file when there is none and the own address is not 127.0.0.1. For
// services >= 0 the own network is added unless an entry already admits the own address.
// One process-wide table serves every listener of the process: it holds the sections of all
// services loaded so far, each entry with its own services. `traceFlags` (here and in the
// administration calls) are kept and added to the process trace mask for the filter's own
// lines until the next call that passes them. Returns 0, 13 when `localAddress` cannot be
// resolved (nothing loaded then), or the open error of an existing but unreadable file (the
// table then stays as it was; a first load holds only the own network).
int InitFilterIP_Address(int services, const char* localAddress, unsigned traceFlags);
// 0 when a listener of `services` admits `peer` (network byte order), else 29. A peer that
// no entry admits makes the filter look at the file: when it has changed since it was loaded
// it is read again before the peer is refused.
int FilterIP_Address(int services, in_addr peer);

// ---- Own network ----
// Turns the automatic admission of the own network on or off for every later load, admission
// and export (a listener sets it from its configuration before it loads the table). Off also
// keeps a missing file from being generated. A table already loaded keeps an own-network
// entry it got earlier until its next load.
void SetAdmitOwnNetwork(bool admit);
bool GetAdmitOwnNetwork();

// ---- Administration ----
// Writes every section of the file as lines "services;address;mask" (services as "SRV, LDF,
// TAV, TAK" names joined by ", ") to `path`, and, while own-network admission is on, a line
// for the own network with all four services when no entry admits the own address. 0; -1 when there are no filters (nothing
// written); or the open or write error of `path`.
int Adm_GetFilters(const char* path, unsigned traceFlags);
// Replaces "enabled.txt" with the entries of the file at `path` (lines as Adm_GetFilters
// writes them; lines without two ";", with unknown or no services or with a bad address or
// mask are skipped), one section per run of equal services. The new file is written beside
// it and renamed over it, so readers see the old or the new file, never half of one. Without
// entries "enabled.txt" is removed. 0 or the open, write or rename error; on an error
// "enabled.txt" is left as it was.
int Adm_PutFilters(const char* path, unsigned traceFlags);
// Opens the TAV service for `host` (name or dotted address): unless the TAV service admits it
// already, appends a TAV section for its address with mask 255.255.255.255 to "enabled.txt";
// the entry takes effect at the next reload. 0; 13 when the host cannot be resolved; the
// open or write error of the file.
int EnableTavPort(const char* host);

// ---- For tests ----
// Empties the table and forgets the own address, the file state and the trace flags;
// own-network admission is on again.
void IPFilterResetForTest();

}  // namespace tak
