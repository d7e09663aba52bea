// A number as pCAL and sCAL hold it, in ASCII: an optional sign, digits with
// at most one point, an optional exponent; read a character at a time, by
// the rules libpng reads it by, so that what it takes and refuses is what
// lumvex takes and refuses.
#pragma once

class PngNumber {
public:
    void start()
    {
        state_ = 0;
        broken_ = false;
    }
    // The next character; one that cannot go on the number breaks it.
    void take(char c);
    // The whole string is a number: it has a digit, and no character broke it.
    bool valid() const { return !broken_ && (state_ & SAW_DIGIT) != 0; }
    // A valid number above zero.
    bool positive() const { return valid() && (state_ & (NONZERO | NEGATIVE)) == NONZERO; }

private:
    // Where the number is, and what has been seen there; the last two stay.
    static constexpr int INTEGER = 0, FRACTION = 1, EXPONENT = 2, PART = 3;
    static constexpr int SAW_SIGN = 4, SAW_DIGIT = 8, SAW_DOT = 16, SAW_E = 32;
    static constexpr int SAW_ANY = SAW_SIGN | SAW_DIGIT | SAW_DOT | SAW_E;
    static constexpr int NEGATIVE = 128, NONZERO = 256, STAYS = NEGATIVE | NONZERO;

    void enter(int part) { state_ = part | (state_ & STAYS); }

    int state_ = 0;
    bool broken_ = false;
};

inline void PngNumber::take(char c)
{
    if (broken_)
        return;
    int type = 0;
    if (c == '+')
        type = SAW_SIGN;
    else if (c == '-')
        type = SAW_SIGN | NEGATIVE;
    else if (c == '.')
        type = SAW_DOT;
    else if (c == '0')
        type = SAW_DIGIT;
    else if (c >= '1' && c <= '9')
        type = SAW_DIGIT | NONZERO;
    else if (c == 'E' || c == 'e')
        type = SAW_E;
    else {
        broken_ = true;
        return;
    }
    switch ((state_ & PART) + (type & SAW_ANY)) {
    case INTEGER + SAW_SIGN:
        if ((state_ & SAW_ANY) != 0)
            broken_ = true;
        else
            state_ |= type;
        return;
    case INTEGER + SAW_DOT:
        if ((state_ & SAW_DOT) != 0)
            broken_ = true;  // a second point
        else if ((state_ & SAW_DIGIT) != 0)
            state_ |= type;  // after digits: the fraction may follow
        else
            enter(FRACTION | type);
        return;
    case INTEGER + SAW_DIGIT:
        if ((state_ & SAW_DOT) != 0)
            enter(FRACTION | SAW_DOT);  // the fraction after "digits."
        state_ |= type;
        return;
    case INTEGER + SAW_E:
    case FRACTION + SAW_E:
        if ((state_ & SAW_DIGIT) == 0)
            broken_ = true;
        else
            enter(EXPONENT);
        return;
    case FRACTION + SAW_DIGIT: state_ |= type; return;
    case EXPONENT + SAW_SIGN:
        if ((state_ & SAW_ANY) != 0)
            broken_ = true;
        else
            state_ |= SAW_SIGN;  // the exponent's sign says nothing of the number's
        return;
    case EXPONENT + SAW_DIGIT: state_ |= SAW_DIGIT; return;  // nor do its digits
    default: broken_ = true; return;
    }
}
