import { Component, type ReactNode } from 'react';
import { TriangleAlert } from 'lucide-react';

interface Props {
  label: string;
  children: ReactNode;
}

interface State {
  error: Error | null;
}

// Contains a view's render failure so that the rail and the other views stay usable.
export class ErrorGuard extends Component<Props, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown): void {
    console.error(`[veltrin] ${this.props.label} crashed:`, error);
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    return (
      <div className="guard" role="alert" aria-label={this.props.label}>
        <TriangleAlert size={28} color="var(--warn)" />
        <h3>{this.props.label} hit an error</h3>
        <pre>{error.message}</pre>
        <button className="btn" onClick={() => this.setState({ error: null })}>
          Try again
        </button>
      </div>
    );
  }
}
