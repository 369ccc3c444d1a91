"""Loopback stand-in for the hosted service: REST API and sandbox /ssh endpoint."""
