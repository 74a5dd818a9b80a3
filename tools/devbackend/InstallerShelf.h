#pragma once

#include "Ed25519Signer.h"

#include <string>

// The installer files the backend serves from a folder, each with its detached signature: a file
// "<name>.sig" in the folder is served as it is; otherwise the signature is made on request, over the
// file's SHA-512 digest (as the daemon checks it).
class InstallerShelf
{
public:
    InstallerShelf(std::string folder, const Ed25519Signer& signer)
        : m_folder(std::move(folder)), m_signer(signer)
    {}

    // A plain file name: letters, digits, ".", "_", "-", not starting with "."; no folders.
    static bool isValidName(const std::string& name);

    // The path of a stored file, empty when there is none by that name.
    std::string pathOf(const std::string& name) const;
    // The 64-byte signature of the installer `name` ("<name>.sig" requested), empty when unavailable.
    std::string signatureOf(const std::string& name) const;
    bool put(const std::string& name, const std::string& content, std::string& error);
    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder;
    const Ed25519Signer& m_signer;
};
