#!/usr/bin/env python3
"""Lists the files of a stage folder as the MSI's component group Program
(a wixl fragment), one component per file, under INSTALLDIR.

  msi-files.py STAGE > files.wxs

Each component's GUID is derived from the file's path in the installation, so
a file keeps its component from one build to the next, as Windows Installer's
component rules want. Sources are named relative to STAGE: wixl is run there.
"""
import os
import sys
import uuid
from xml.sax.saxutils import quoteattr

NAMESPACE = uuid.UUID("6A1E2C47-93B5-4F0D-8E2A-5C7B91D3F460")  # the UpgradeCode


def ident(prefix, path):
    return prefix + uuid.uuid5(NAMESPACE, prefix + path.lower()).hex.upper()


def main():
    stage = sys.argv[1]
    files = sorted(
        os.path.relpath(os.path.join(root, name), stage).replace(os.sep, "/")
        for root, _, names in os.walk(stage) for name in names)
    if not files:
        sys.exit("msi-files.py: %s holds no files" % stage)
    out = ['<?xml version="1.0" encoding="utf-8"?>',
           '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">', '  <Fragment>',
           '    <DirectoryRef Id="INSTALLDIR">']
    components = []

    def emit(folder, indent):
        for path in files:
            if os.path.dirname(path) != folder:
                continue
            component = ident("cmp", path)
            components.append(component)
            out.append('%s<Component Id="%s" Guid="%s" Win64="yes">' % (
                indent, component, str(uuid.uuid5(NAMESPACE, path.lower())).upper()))
            out.append('%s  <File Id="%s" Name=%s Source=%s KeyPath="yes"/>' % (
                indent, ident("fil", path), quoteattr(os.path.basename(path)), quoteattr(path)))
            out.append('%s</Component>' % indent)
        subfolders = sorted({p.split("/")[len(folder.split("/")) if folder else 0]
                             for p in files if (folder == "" or p.startswith(folder + "/"))
                             and os.path.dirname(p) != folder})
        for sub in subfolders:
            child = sub if folder == "" else folder + "/" + sub
            out.append('%s<Directory Id="%s" Name=%s>' % (indent, ident("dir", child), quoteattr(sub)))
            emit(child, indent + "  ")
            out.append('%s</Directory>' % indent)

    emit("", "      ")
    out += ['    </DirectoryRef>', '    <ComponentGroup Id="Program">']
    out += ['      <ComponentRef Id="%s"/>' % c for c in components]
    out += ['    </ComponentGroup>', '  </Fragment>', '</Wix>']
    print("\n".join(out))


if __name__ == "__main__":
    main()
