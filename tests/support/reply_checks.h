#pragma once
// What a host can rely on in every reply, checked with gtest assertions.

#include "support/helper_process.h"

// "ok" and "bytes" in every header, exactly "bytes" bytes of payload; an
// error of exactly three members ("ok", "bytes" 0, a non-empty "error"); a
// picture's bytes matching its w × h × 4.
void expectWellFormed(const HelperReply& reply);
