// Which names of fields, keys and headers hold a credential: the one rule
// the walk for secrets and the masking of a line by where a field stands
// both follow.
//
// A name is split into words at "_", "-", "." and " ", and where camelCase
// starts a word ("accessToken", "APIKey"); case does not count. It holds a
// credential when a word is password(s), passwd, passphrase, secret(s),
// token, apikey(s), auth, authorization, credential(s) or cookie(s); or
// tokens, unless the word before counts them (max_tokens, prompt_tokens);
// or key or keys follows api, private, access, subscription, functions,
// master, signing, client or session. Whole words only: tiktoken_model_name
// and keyring hold none.
#pragma once

#include <Python.h>

#include <cstddef>

namespace orvantide {

// Whether the ASCII name of `size` bytes at `text` holds a credential.
bool is_credential_text(const char* text, size_t size);

// Whether `name`, when a str, holds a credential. Runs no code.
bool is_credential_name(PyObject* name);

}  // namespace orvantide
