/*
 * Gives the ADS-B frontend one interface through which to start and serve any kind of transceiver.
 */
#pragma once

class QX_ADSB;

/// One kind of ADS-B transceiver.
class QX_ADSB_Backend {
public:
    explicit QX_ADSB_Backend(QX_ADSB& frontend) : _frontend(frontend) {}
    virtual ~QX_ADSB_Backend() = default;

    virtual bool init() { return true; }
    virtual void update() = 0;

protected:
    QX_ADSB& _frontend;
};
