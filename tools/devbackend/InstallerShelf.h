#pragma once

#include "Ed25519Signer.h"

#include <string>

// The installer files the backend serves from a folder. Each installer on offer comes with a manifest
// (format, version, size and SHA-512 digest of the installer) and the manifest's detached Ed25519
// signature; both are made on request unless files of those names ("<name>.manifest",
// "<name>.manifest.sig") were stored, which are then served as they are.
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
    // The manifest of the installer `name` for `version`, empty when there is no such installer.
    std::string manifestOf(const std::string& name, const std::string& version) const;
    // The 64-byte signature of a manifest, empty when no signing key is loaded.
    std::string sign(const std::string& manifest) const { return m_signer.sign(manifest); }
    bool put(const std::string& name, const std::string& content, std::string& error);
    const std::string& folder() const { return m_folder; }

private:
    std::string m_folder;
    const Ed25519Signer& m_signer;
};
