"""Tavrelin metadata package: metadata models, the code generator and enumeration look-ups."""
