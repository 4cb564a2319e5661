#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "device/CameraRequest.h"

// The camera's CGI paths by request id and the model lists the device consults. Each table is
// built once, on first use, and shared by the whole module.

// Request id -> path relative to the camera's base URL (43 rows: ids 1..45 without 7 and 39).
const std::map<int, std::string>& RequestPathTable();
// The path of a request id; empty when the table has none.
const std::string& RequestPathOf(int requestId);
// What goes behind the camera's base URL: the request's own path, else its id's table path; then
// the query, after "?" or, when the path already holds a query, after "&". Empty when the
// request names no path at all.
std::string BuildRequestUrl(const CameraRequest& request);

// Appends {GET, id, no path, no query} (the motion-detection pages need nothing else).
void QueueRequest(int requestId, CameraRequestQueue& fifo);

// Appends every piece std::getline extracts with the delimiter: an empty piece between two
// delimiters is kept, a trailing delimiter adds none.
void SplitString(const std::string& text, char delimiter, std::vector<std::string>& out);

// Percent-encodes everything but letters, digits and "-._~:" so that outside text cannot add or
// change parameters of a CGI query.
std::string PercentEncodeQueryValue(const std::string& text);

// Models whose JPEG settings use the LIVESIZE/LIVEQUAL form (20 models).
const std::set<std::string>& LiveSizeJpegModels();
// Models whose second stream is a crop of the sensor (2 models).
const std::set<std::string>& CropStreamModels();
// Model -> how its upside-down setting is read and written (kinds 1..4; 70 rows).
const std::map<std::string, int>& ModelUpsideDownTable();
