"""Tavrelin generic package: services shared by feature packages."""
