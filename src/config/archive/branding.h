// Branding strings: the names and registry paths of the product family, held
// by the branding document "wzt_cleanup.xml" of the resource archive.
#pragma once

// The text of the first "string" element whose "name" attribute equals
// `name` (widened byte by byte; exact case); null when the document or the
// name is missing.  The text stays valid until the process ends.
const char16_t* resource_string(const char* name);

// Forgets the branding document so that the next lookup reads it again.
// For tests; the program never calls it.
void reset_branding_document();
